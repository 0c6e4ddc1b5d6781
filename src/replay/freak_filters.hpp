// FREAK keypoints for the engine's descriptor trackers, attached to the frame
// entries of frames samples: read from descriptor files recorded next to a
// recording, or from detections cached by an earlier run.
#ifndef QUORVANE_REPLAY_FREAK_FILTERS_HPP
#define QUORVANE_REPLAY_FREAK_FILTERS_HPP

#include <map>
#include <memory>
#include <string>

#include "parameters/parameters.hpp"
#include "replay/input_filter.hpp"

namespace odometry {

// Record layouts of recorded FREAK descriptor files, by name: "64Bfffffii"
// 0 (96-byte records: descriptor, x, y and two attributes), "64BfffBB" 1
// (78-byte records: descriptor, x, y, an attribute, an unused byte and a
// byte attribute; what the recorder writes).
const std::map<std::string, int>& freakBinaryLayouts();

// Reads recorded descriptor files of the recording `folder`. Where the files
// are and how they are laid out comes from <folder>/info.json: its "data"
// array's first object named "freak1/" gives the "binary layout" of every
// camera, and each frame entry's `descriptorPath` (relative to the folder)
// names its file. Without such an entry, file n of camera i is
// freak<i+1>/<n as 8 digits>.bin for the n-th frames sample reaching the
// filter, in layout "64Bfffffii"; but a frame entry that names its
// descriptorPath (the engine's recorder writes it, with its files in layout
// "64BfffBB" and no info.json) is read from that file in that layout.
// A missing or short file leaves the entry without keypoints (a final
// partial record is ignored); a record with a non-finite coordinate is
// skipped with "Non-finite point coordinates: [X, Y]."; a descriptorPath
// that is absolute or climbs out of the folder ("..") is not read, with a
// warning.
//
// Throws at construction: std::out_of_range for a layout not in the table,
// "Quorvane error: info.json: ..." for a "data" member that is not an array
// of objects or a "binary layout" that is not a text.
class FilterFreakParser : public InputFilter {
public:
    static std::unique_ptr<InputFilter> build(std::shared_ptr<InputFilter> upstream, const std::string& folder);
};

// Replays cached FREAK detections: for the n-th frames sample, camera i's
// keypoints from <folder>/freak-bin<i+1>/<n as 8 digits>.bin (84-byte
// records). The engine has no FREAK detector of its own, so a missing file
// throws "Quorvane error: Built without FREAK detector support.".
class FilterFreakDetector : public InputFilter {
public:
    static std::unique_ptr<InputFilter> build(
        std::shared_ptr<InputFilter> upstream, const std::string& folder, const ParametersTracker& tracker);
};

}  // namespace odometry

#endif
