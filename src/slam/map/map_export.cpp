/*
 * Exports a SLAM map to disk. saveMap picks the format from the file name: CSV, PCD or PLY text,
 * the binary format of writeMapBinary, or both a PCD and a binary file for a name ending in "._".
 * writeMapPoseTrail writes one JSON line per key frame. Each text writer emits the key frames'
 * point clouds placed in map coordinates, or the map points when sparse output is asked for or no
 * key frame has a cloud point. Every file goes through util::AtomicFile, so it replaces an
 * existing file only after a complete write, and text gathers in TextOut, which goes to the stream
 * in blocks of at least 64 KiB and reports the stream state.
 */
#include "slam/map/map_export.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "slam/map/binary_map_file.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

// Check-failure code that saveMap passes to util::throwCheckFailure for an empty file name.
constexpr int EMPTY_FILE_NAME = 2120;

// printf-formatted text gathered in blocks before it goes to the stream. The
// formats are those of the stream's own number output: "%g" is a stream's
// default formatting (six significant digits), "%.4f" fixed with four digits,
// "%.17e" scientific with 18 significant digits.
class TextOut {
public:
    explicit TextOut(std::ostream& out) : out_(out) {}

    // Formats into a 256-byte stack buffer first; snprintf returns the full length needed, which
    // picks the path. A negative return (format error) appends nothing.
    template <typename... Args>
    void print(const char* fmt, Args... args) {
        char line[256];
        const int n = std::snprintf(line, sizeof(line), fmt, args...);
        if (n < 0) return;
        // n excludes the terminator, so n == 255 still fits and n == 256 would have been cut off.
        if (n < static_cast<int>(sizeof(line))) {
            text_.append(line, static_cast<std::size_t>(n));
            return;
        }
        // Fixed notation of a huge number: format again at full length.
        std::string longer(static_cast<std::size_t>(n) + 1, '\0');
        std::snprintf(longer.data(), longer.size(), fmt, args...);
        text_.append(longer.data(), static_cast<std::size_t>(n));
    }
    // Appends the text verbatim without treating '%' as a format, so it fits any text that was not
    // built as a format.
    void print(const char* text) { text_.append(text); }
    // True while the stream is good.
    bool good() {
        if (text_.size() >= (1 << 16)) flush();
        return out_.good();
    }
    bool finish() {
        flush();
        return out_.good();
    }

private:
    void flush() {
        out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
        text_.clear();
    }

    std::ostream& out_;
    std::string text_;
};

// Key frames whose cloud has at least one point, ascending id.
std::vector<const KeyFrame*> cloudKeyFrames(const Map& map) {
    std::vector<const KeyFrame*> keyFrames;
    for (const KeyFrame& keyFrame : map.keyFrames()) {
        // A null cloud and a cloud with no points are both skipped, so later code dereferences
        // pointCloud without checking it.
        if (keyFrame.pointCloud && !keyFrame.pointCloud->points.empty()) keyFrames.push_back(&keyFrame);
    }
    return keyFrames;
}

// The sum becomes the point count in the PCD and PLY headers, which must equal the number of lines
// written below.
std::size_t totalPoints(const std::vector<const KeyFrame*>& keyFrames) {
    std::size_t n = 0;
    for (const KeyFrame* keyFrame : keyFrames) n += keyFrame->pointCloud->points.size();
    return n;
}

// Colours appear in PCD and PLY output when any cloud has them. CSV instead uses only the first
// cloud.
bool anyColours(const std::vector<const KeyFrame*>& keyFrames) {
    for (const KeyFrame* keyFrame : keyFrames) {
        if (!keyFrame->pointCloud->colors.empty()) return true;
    }
    return false;
}

bool anyNormals(const std::vector<const KeyFrame*>& keyFrames) {
    for (const KeyFrame* keyFrame : keyFrames) {
        if (!keyFrame->pointCloud->normals.empty()) return true;
    }
    return false;
}

// A cloud point, a normal and a colour placed in the map.
struct PlacedCloud {
    const KeyFrame& keyFrame;
    Eigen::Quaternionf rotation;

    // The rotation is cast to float once per cloud because normals are float. Normals are only
    // rotated, since they are directions.
    explicit PlacedCloud(const KeyFrame& k) : keyFrame(k), rotation(k.mapPose.rotation.cast<float>()) {}

    Eigen::Vector3d point(std::size_t i) const {
        // Points are widened to double and moved by the full map pose, rotation and translation.
        return keyFrame.mapPose.transformPoint(keyFrame.pointCloud->points[i].cast<double>());
    }
    // Throws std::out_of_range for a cloud without normal i.
    Eigen::Vector3f normal(std::size_t i) const { return rotation * keyFrame.pointCloud->normals.at(i); }
    // Black for a cloud without colours; throws std::out_of_range for a
    // cloud with fewer colours than points.
    void colour(std::size_t i, std::uint8_t rgb[3]) const {
        rgb[0] = rgb[1] = rgb[2] = 0;
        keyFrame.pointCloud->colors.getRgb(i, rgb);
    }
};

// The packed colour of the PCL convention: the bits of (r << 16) | (g << 8) | b
// taken as a float.
float packedColour(const std::uint8_t rgb[3]) {
    // Example: rgb (255, 0, 0) gives bits 0x00FF0000. memcpy reinterprets those bits as a float
    // without breaking aliasing rules.
    const std::uint32_t bits = static_cast<std::uint32_t>(rgb[0]) << 16 | static_cast<std::uint32_t>(rgb[1]) << 8 |
        static_cast<std::uint32_t>(rgb[2]);
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Writes one line per map point position and checks the stream after each line. finish writes out
// the rest.
bool writeMapPointsText(const Map& map, const char* lineFormat, TextOut& text) {
    for (const MapPoint& point : map.mapPoints()) {
        text.print(lineFormat, point.position.x(), point.position.y(), point.position.z());
        if (!text.good()) return false;
    }
    return text.finish();
}

// The file is written beside its place and renamed into it only once whole
// (util::AtomicFile): a failure or a crash leaves the old file.
void openForWriting(const util::AtomicFile& file) {
    if (!file.ok()) util::throwError("failed to open %s for writing: %s", file.path().c_str(), file.failure().c_str());
}

// Puts the file into place and throws when writing it failed.
void closeChecked(util::AtomicFile& file, bool written, const char* what) {
    // When written is false, commit is never tried, so the old file stays. An empty failure text
    // falls back to a generic message.
    if (!written || !file.commit()) {
        util::throwError("failed to write %s to %s: %s", what, file.path().c_str(),
            file.failure().empty() ? "the writer failed" : file.failure().c_str());
    }
}

// The name ends in `text`, and the text does not occur earlier in it.
bool endsInFirst(const std::string& name, const char* text) {
    const std::size_t length = std::strlen(text);
    const std::size_t position = name.find(text);
    return position != std::string::npos && position + length == name.size();
}

// withPointClouds decides whether the key frames' clouds go into the binary file.
void writeBinary(const Map& map, const std::string& fileName, bool withPointClouds) {
    util::AtomicFile file(fileName);
    openForWriting(file);
    closeChecked(file, writeMapBinary(map, file.stream(), withPointClouds), "map");
}

}  // namespace

bool writeMapCsv(const Map& map, bool sparse, std::ostream& out) {
    TextOut text(out);
    const std::vector<const KeyFrame*> keyFrames = cloudKeyFrames(map);
    // Sparse output, or a map without cloud points, gives the "x,y,z" header and map point
    // positions in %g.
    if (sparse || keyFrames.empty()) {
        text.print("x,y,z\n");
        return writeMapPointsText(map, "%g,%g,%g\n", text);
    }
    // The first cloud decides the columns.
    const util::PointCloud& first = *keyFrames.front()->pointCloud;
    const bool colours = !first.colors.empty();
    const bool normals = !first.normals.empty();
    text.print("x,y,z");
    if (colours) text.print(",r,g,b");
    if (normals) text.print(",nx,ny,nz");
    text.print("\n");
    for (const KeyFrame* keyFrame : keyFrames) {
        const PlacedCloud cloud(*keyFrame);
        for (std::size_t i = 0; i < keyFrame->pointCloud->points.size(); ++i) {
            const Eigen::Vector3d p = cloud.point(i);
            text.print("%g,%g,%g", p.x(), p.y(), p.z());
            if (colours) {
                std::uint8_t rgb[3];
                cloud.colour(i, rgb);
                text.print(",%d,%d,%d", rgb[0], rgb[1], rgb[2]);
            }
            if (normals) {
                const Eigen::Vector3f n = cloud.normal(i);
                text.print(",%g,%g,%g", n.x(), n.y(), n.z());
            }
            text.print("\n");
        }
        // The stream is checked once per key frame, not once per point.
        if (!text.good()) return false;
    }
    return text.finish();
}

bool writeMapPcd(const Map& map, bool sparse, std::ostream& out) {
    TextOut text(out);
    std::vector<const KeyFrame*> keyFrames = cloudKeyFrames(map);
    // Dense output needs both a non-sparse request and at least one cloud point. Otherwise the
    // header counts map points.
    const bool dense = !sparse && !keyFrames.empty();
    const std::size_t n = dense ? totalPoints(keyFrames) : map.mapPointCount();
    const bool colours = dense && anyColours(keyFrames);
    text.print("# .PCD v.7 - Point Cloud Data file format\nVERSION .7\n");
    if (colours) {
        text.print("FIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\n");
    } else {
        text.print("FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n");
    }
    // WIDTH and POINTS are both n and HEIGHT is 1, which describes an unorganised cloud with one
    // row of n points.
    text.print("WIDTH %zu\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS %zu\nDATA ascii\n", n, n);
    // Sparse PCD keeps the %g format, while dense points use four fixed decimals.
    if (!dense) return writeMapPointsText(map, "%g %g %g\n", text);
    for (const KeyFrame* keyFrame : keyFrames) {
        const PlacedCloud cloud(*keyFrame);
        for (std::size_t i = 0; i < keyFrame->pointCloud->points.size(); ++i) {
            const Eigen::Vector3d p = cloud.point(i);
            text.print("%.4f %.4f %.4f", p.x(), p.y(), p.z());
            if (colours) {
                std::uint8_t rgb[3];
                cloud.colour(i, rgb);
                // The packed float is exact as a double, and 17 significant digits let a reader
                // recover its exact bits from the text.
                text.print(" %.17e", static_cast<double>(packedColour(rgb)));
            }
            text.print("\n");
        }
        if (!text.good()) return false;
    }
    return text.finish();
}

bool writeMapPly(const Map& map, bool sparse, std::ostream& out) {
    TextOut text(out);
    std::vector<const KeyFrame*> keyFrames = cloudKeyFrames(map);
    const bool dense = !sparse && !keyFrames.empty();
    const std::size_t n = dense ? totalPoints(keyFrames) : map.mapPointCount();
    const bool colours = dense && anyColours(keyFrames);
    const bool normals = dense && anyNormals(keyFrames);
    // The vertex count is fixed in the header before any point is written, so it must equal the
    // loop's output, which is n from totalPoints.
    text.print("ply\nformat ascii 1.0\nelement vertex %zu\n", n);
    text.print("property float x\nproperty float y\nproperty float z\n");
    if (colours) text.print("property uint8 red\nproperty uint8 green\nproperty uint8 blue\n");
    if (normals) text.print("property float nx\nproperty float ny\nproperty float nz\n");
    text.print("end_header\n");
    if (!dense) return writeMapPointsText(map, "%g %g %g\n", text);
    for (const KeyFrame* keyFrame : keyFrames) {
        const PlacedCloud cloud(*keyFrame);
        for (std::size_t i = 0; i < keyFrame->pointCloud->points.size(); ++i) {
            const Eigen::Vector3d p = cloud.point(i);
            // Each value group ends in a space and the line ends after the last group, so every
            // row carries a trailing space.
            text.print("%.4f %.4f %.4f ", p.x(), p.y(), p.z());
            if (colours) {
                std::uint8_t rgb[3];
                cloud.colour(i, rgb);
                text.print("%d %d %d ", rgb[0], rgb[1], rgb[2]);
            }
            if (normals) {
                const Eigen::Vector3f m = cloud.normal(i);
                text.print("%.4f %.4f %.4f ", m.x(), m.y(), m.z());
            }
            text.print("\n");
        }
        if (!text.good()) return false;
    }
    return text.finish();
}

void writeMapText(const Map& map, const std::string& fileName, int format, bool sparse) {
    // An unknown format throws before the file is opened, so an existing file stays untouched.
    if (format != MAP_TEXT_PCD && format != MAP_TEXT_CSV && format != MAP_TEXT_PLY) {
        util::throwError("Unkown text format!");
    }
    util::AtomicFile file(fileName);
    openForWriting(file);
    bool written = false;
    // Exactly one of these branches runs, because the check above passed.
    if (format == MAP_TEXT_PCD) written = writeMapPcd(map, sparse, file.stream());
    if (format == MAP_TEXT_CSV) written = writeMapCsv(map, sparse, file.stream());
    if (format == MAP_TEXT_PLY) written = writeMapPly(map, sparse, file.stream());
    closeChecked(file, written, "map");
}

void saveMap(const Map& map, const std::string& fileName) {
    if (fileName.empty()) util::throwCheckFailure(EMPTY_FILE_NAME);
    const std::size_t n = fileName.size();
    // "map.sparse.ply": ".sparse." followed by exactly three characters.
    const bool sparse = n >= 11 && fileName.find(".sparse.") == n - 11;
    if (endsInFirst(fileName, ".csv")) {
        writeMapText(map, fileName, MAP_TEXT_CSV, sparse);
    } else if (endsInFirst(fileName, ".ply")) {
        writeMapText(map, fileName, MAP_TEXT_PLY, sparse);
    } else if (endsInFirst(fileName, ".pcd")) {
        writeMapText(map, fileName, MAP_TEXT_PCD, sparse);
    } else if (endsInFirst(fileName, "._")) {
        const std::string stem = fileName.substr(0, n - 2);
        writeMapText(map, stem + ".pcd", MAP_TEXT_PCD, sparse);
        writeBinary(map, stem + ".bin", false);
    } else {
        // Any other name gets the binary format with point clouds, under the name as given.
        writeBinary(map, fileName, true);
    }
}

void writeMapPoseTrail(
    const Map& map, const Eigen::Matrix4d& A, const Eigen::Matrix4d& B, const std::string& fileName) {
    util::AtomicFile file(fileName);
    openForWriting(file);
    // Each key frame's pose is composed as mapPose * B * A⁻¹. Poses do not commute, so the order
    // matters.
    const util::SE3 Ainv = util::SE3::fromMatrix(A).inverse();
    const util::SE3 Bpose = util::SE3::fromMatrix(B);
    TextOut text(file.stream());
    bool written = true;
    for (const KeyFrame& keyFrame : map.keyFrames()) {
        const util::SE3 P = keyFrame.mapPose * Bpose * Ainv;
        nlohmann::json line;
        line["id"] = keyFrame.id;
        line["time"] = keyFrame.time;
        line["position"] = {{"x", P.translation.x()}, {"y", P.translation.y()}, {"z", P.translation.z()}};
        line["orientation"] = {
            {"x", P.rotation.x()}, {"y", P.rotation.y()}, {"z", P.rotation.z()}, {"w", P.rotation.w()}};
        // Edges leaving this key frame, by ascending target id. The JSON keys appear only when
        // there is at least one edge.
        const auto edges = map.loopClosureEdgesOf(keyFrame.id);
        if (!edges.empty()) {
            nlohmann::json ids = nlohmann::json::array();
            nlohmann::json colours = nlohmann::json::array();
            for (const LoopClosureEdge& edge : edges) {
                // Red at weight 0 to green at 1; NaN counts as 0.
                const double w = edge.weight > 1.0 ? 1.0 : (edge.weight >= 0.0 ? edge.weight : 0.0);
                // "#" plus six hex digits plus the terminator fills all 8 bytes.
                char colour[8];
                std::snprintf(colour, sizeof(colour), "#%02x%02x%02x", static_cast<int>((1 - w) * 255),
                    static_cast<int>(w * 255), 0);
                ids.push_back(edge.to);
                colours.push_back(colour);
            }
            line["loopClosureIds"] = ids;
            line["loopClosureLinkColors"] = colours;
        }
        // The dump goes through the non-template print, so a '%' in a JSON string is never read as
        // a format.
        text.print(line.dump().c_str());
        text.print("\n");
        // Leaving the loop still reaches closeChecked, which reports the failure and leaves the
        // old file in place.
        if (!text.good()) {
            written = false;
            break;
        }
    }
    // finish is skipped after a failed line, and the buffered rest is dropped along with the
    // temporary file.
    written = written && text.finish();
    closeChecked(file, written, "pose trail");
}

}  // namespace slam
