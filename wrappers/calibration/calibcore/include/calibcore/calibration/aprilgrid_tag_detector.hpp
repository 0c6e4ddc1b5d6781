// Finds the tags of an AprilGrid (tag36h11 with a black border two code
// bits wide, ids below the grid's tag count) in one grey image and turns
// their corners into numbered corners at sub-pixel precision, split into
// accepted and rejected ones.
//
// A tag is printed as the family shows it (code bit 1 white), its top row
// toward the target's larger y; its corner k = 0..3 is, in that view, the
// bottom-left, bottom-right, top-right and top-left corner of the outer black
// border, which the AprilGrid places at (x0, y0), (x0 + s, y0),
// (x0 + s, y0 + s) and (x0, y0 + s). Corner id = 4 · tag id + k.
#ifndef QUORVANE_CALIBCORE_CALIBRATION_APRILGRID_TAG_DETECTOR_HPP
#define QUORVANE_CALIBCORE_CALIBRATION_APRILGRID_TAG_DETECTOR_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "calibcore/records/calibration_records.hpp"

namespace calibcore {

class AprilGridTagDetector {
public:
    // The settings build gives; fixed afterwards.
    struct Settings {
        bool refine_corners = true;
        // How far refinement may move a corner (pixels); 0: the tag's radius.
        double max_refine_shift = 0.0;
        // Images with fewer usable tags give no corners.
        std::uint32_t min_tags = 4;
        // Tags with a corner closer than this to the image edge are dropped
        // (pixels; a corner exactly at it stays).
        double border_margin = 4.0;
        // The tags' black border in code bits.
        int black_border = 2;
    };

    AprilGridTagDetector();
    ~AprilGridTagDetector();
    AprilGridTagDetector(const AprilGridTagDetector&) = delete;
    AprilGridTagDetector& operator=(const AprilGridTagDetector&) = delete;

    // Makes the detector for a grid of `tag_count` tags; ids from
    // `tag_count` on belong to other tags.
    void build(int tag_count);

    // Empties the six lists, then fills them: the accepted corners of the
    // image's grid tags (by tag id, corners 0 to 3 within a tag) and the
    // corners whose refinement moved them too far (at their refined
    // position). Fewer than min_tags usable tags, or a grid tag seen twice
    // (which prints "Wild Apriltag detected. Hide them!" on standard error),
    // leave all lists empty. Requires build.
    void find_tags(const ManagedImage<std::uint16_t>& image, std::vector<Eigen::Vector2d>& detected_positions,
        std::vector<std::int32_t>& detected_ids, std::vector<double>& detected_radii,
        std::vector<Eigen::Vector2d>& rejected_positions, std::vector<std::int32_t>& rejected_ids,
        std::vector<double>& rejected_radii) const;

    const Settings& settings() const;

private:
    struct Data;
    std::unique_ptr<Data> data_;
};

// The number of distinct tags of the family (tag36h11: 587): a grid of more
// tags would repeat ids.
std::size_t aprilgrid_tag_family_size();

// The refinement radius of a tag whose observed perimeter is `perimeter`
// pixels: max(perimeter / 4 · 0.075 − 1, 2), 7.5 % of its mean side less a
// pixel, at least two pixels.
double tag_refinement_radius(double perimeter);

// The half-size of the corner refinement window of a tag with that radius
// whose sides are `side` pixels long (corners are refined on the image
// resampled so that the tag looks square, with its longer side at the
// corner): ceil(radius + 1), widened to 0.15 of the side. The window stays
// inside the tag's black border (a fifth of its side) and the gap to its
// corner square, and grows with the tag: the small window of the radius
// alone leaves blurred and noisy corners up to 0.2 px off.
int tag_refinement_window(double radius, double side);

}  // namespace calibcore

#endif
