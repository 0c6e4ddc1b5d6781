/*
 * Reads and writes a Map as a little-endian binary file with these sections in order: the version,
 * a descriptor table, the map points, the cameras and the key frames. Each key frame record
 * carries its odometry link, observations, loop-closure edges, point cloud and constraint flags.
 * Writing goes through Encoder, which buffers bytes and rounds each pose's rotation onto a grid so
 * that a loaded map saves to the same bytes. Reading goes through Decoder, which bounds every
 * count by the bytes left and keeps the first reason for a refusal. The reader needs map points
 * and cameras before key frames, because observations name both. loadMap rejects folders and files
 * that do not start like a map file, then reads, turning every refusal into a thrown error.
 */
#include "slam/map/binary_map_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <limits>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "slam/map/map_file_checks.hpp"
#include "util/error.hpp"
#include "util/strings.hpp"
#include "util/version.hpp"

namespace slam {

// writeVersion writes this string at the start of every file, and readVersion compares the file's
// version against it unless the check is skipped.
const char* const kMapFileVersion = api::kSdkVersion;

namespace {

using map_file::allWithin;
using map_file::finiteWithin;
using map_file::kMaxMapCoordinate;
using map_file::kMaxMapTime;
using map_file::kMaxParameterCount;
using map_file::kMaxPixelCoordinate;
using map_file::kRotationTolerance;

// The longest version a map file starts with; the writer's is a few
// characters ("1.53.1").
constexpr std::int32_t kMaxVersionCharacters = 64;

// Printable ASCII is 0x20 to 0x7e; both the sniffing check and the text guess below use it.
bool isPrintable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// Whether the bytes begin as a map file does: the version's length, then as
// many characters, each a printable one in four little-endian bytes.
bool startsAsMapFile(const std::string& head) {
    // Assembles the i-th four-byte word of head with its low byte first, so the bytes 06 00 00 00
    // give 6. It does no bounds check, so callers must first make sure head holds word i.
    const auto word = [&](std::size_t i) {
        std::uint32_t v = 0;
        for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(head[4 * i + b]);
        return v;
    };
    // Fewer than four bytes cannot hold even the length word.
    if (head.size() < 4) return false;
    const std::uint32_t length = word(0);
    // A text file fails here: "ply\n" read as a word is 0x0a796c70, far above 64.
    if (length < 1 || length > static_cast<std::uint32_t>(kMaxVersionCharacters)) return false;
    // The length word plus one word per character: a six-character version needs 4 * 7 = 28 bytes.
    // The sum is computed in size_t, so a length of up to 64 cannot overflow.
    if (head.size() < 4 * (1 + std::size_t{length})) return false;
    for (std::size_t i = 1; i <= length; ++i) {
        const std::uint32_t c = word(i);
        // The writer stores each character as an int32, so the three upper bytes must be zero and
        // the low byte must be printable.
        if (c > 0xff || !isPrintable(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// What bytes that are no map file look like.
std::string describeOtherFile(const std::string& head) {
    // rfind(prefix, 0) == 0 is a starts-with test, and it only looks at the start of the buffer.
    if (head.empty()) return "it is empty";
    if (head.rfind("# .PCD", 0) == 0 || head.rfind("VERSION", 0) == 0) return "it is a point cloud (PCD)";
    if (head.rfind("ply", 0) == 0) return "it is a point cloud (PLY)";
    // Bytes of 0x80 and above count as text, so UTF-8 files are described as text too. Any control
    // character other than the usual whitespace makes the bytes binary.
    const bool text = std::all_of(head.begin(), head.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return isPrintable(u) || c == '\n' || c == '\r' || c == '\t' || u >= 0x80;
    });
    return text ? "it holds text (a point cloud as CSV, say)" : "it does not start with a map file's version";
}

// writeCameras warns about ids from this value up to, but not including, kLoadedCameraIdOffset. On
// loading, those ids are moved up by the offset.
constexpr int kLargeCameraIdWarning = 500000;

// Smallest encoded sizes, in bytes, of the records a count announces.
constexpr std::size_t kPoseBytes = 16 * 8;
// Decoder::count multiplies an announced count by one of these sizes, and refuses the count when
// the product exceeds the bytes left. A record can be longer than its size here, never shorter.
constexpr std::size_t kNoiseBytes = 18 * 4;
// Id, three double coordinates and the descriptor count: 32 bytes. So 1000 announced map points
// need at least 32000 bytes left in the file.
constexpr std::size_t kMapPointBytes = 4 + 3 * 8 + 4;
constexpr std::size_t kDescriptorObservationBytes = 4 + 3 * 4 + 4;
// Id, pose, model type and parameter count: 4 + 128 + 4 + 4 = 140 bytes, before any parameters.
constexpr std::size_t kCameraBytes = 4 + kPoseBytes + 4 + 4;
// Id, time, the map and odometry poses, previous id, link marker, observation count, edge count,
// three cloud counts, and four one-byte constraint flags (4 + 8 + 256 + 4 + 4 + 4 + 12 + 4 = 300).
constexpr std::size_t kKeyFrameBytes = 4 + 8 + 2 * kPoseBytes + 4 + 4 + 4 + 4 + 3 * 4 + 4;
// Depth, flag byte, map point id and pixel count make 13 bytes. The pixels themselves are bounded
// separately by kPixelBytes.
constexpr std::size_t kObservationBytes = 4 + 1 + 4 + 4;
constexpr std::size_t kPixelBytes = 4 + 4 + 4;
// From, to, a pose and noise: 4 + 4 + 128 + 72 = 208 bytes.
constexpr std::size_t kEdgeBytes = 4 + 4 + kPoseBytes + kNoiseBytes;
constexpr std::size_t kVectorBytes = 3 * 4;
constexpr std::size_t kColourBytes = 3;

// Ids below the offset move up by it, and ids at or above it stay where they are. So a camera that
// was shifted on an earlier load keeps its id when the map is saved and loaded again. This is also
// why a file's 0 and its offset id can meet on loading.
int shiftedCameraId(int id) { return id < kLoadedCameraIdOffset ? id + kLoadedCameraIdOffset : id; }

// ---------------------------------------------------------------- poses

// A rotation matrix and the quaternion read back from it do not reproduce
// each other exactly in floating point, and the quaternion's sign is free.
// So that a loaded map saves to the same bytes, the reader gives every
// quaternion one sign and the writer writes the rotation of a quaternion on
// a grid of 2^-46 (within about 3e-14 rad of the pose's own) chosen so that the
// reader's quaternion of that matrix leads the writer back to the same grid
// point: a loaded pose writes the matrix it was read from.

constexpr double kRotationGrid = 70368744177664.0;  // 2^46

// w >= 0, and when w is 0 the first non-zero of x, y, z positive; no -0.
Eigen::Quaterniond withOneSign(Eigen::Quaterniond q) {
    // Eigen stores the coefficients as x, y, z, w, so index 3 is w.
    const auto& c = q.coeffs();  // x, y, z, w
    // The sign is decided by w, or when w is zero by the first non-zero of x, y and z. An all-zero
    // vector part is left unflipped.
    const bool flip = c[3] != 0 ? c[3] < 0 : c[0] != 0 ? c[0] < 0 : c[1] != 0 ? c[1] < 0 : c[2] < 0;
    if (flip) q.coeffs() = -q.coeffs();
    // Adding +0.0 turns any -0 into +0. Without it, sameBits would tell two equal quaternions
    // apart.
    q.coeffs().array() += 0.0;
    return q;
}

// The unit quaternion rounded to the grid, with one sign.
Eigen::Quaterniond onGrid(const Eigen::Quaterniond& q) {
    // Going through an SE3 with zero translation normalises the rotation first. Each coefficient
    // then becomes a multiple of 2^-46, for example c becomes nearbyint(c * 2^46) / 2^46. Since
    // |c| <= 1, the rounded value is exact in a double. The result is not renormalised.
    Eigen::Quaterniond g = util::SE3(Eigen::Vector3d::Zero(), q).normalized().rotation;
    for (int i = 0; i < 4; ++i) g.coeffs()[i] = std::nearbyint(g.coeffs()[i] * kRotationGrid) / kRotationGrid;
    return withOneSign(g);
}

// Both the reader (readPose) and the writer's simulation of the reader use this, so the two sides
// obtain the same quaternion from the same matrix.
Eigen::Quaterniond readRotation(const Eigen::Matrix4d& m) { return withOneSign(util::SE3::fromMatrix(m).rotation); }

// The comparison is bitwise on purpose: the fixed point must match to the last bit, which is why
// every quaternion passes through withOneSign first.
bool sameBits(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
    return std::memcmp(a.coeffs().data(), b.coeffs().data(), sizeof(double) * 4) == 0;
}

// The matrix the file holds for `pose`: that of the grid point nearest its
// rotation, or of the first of its 80 grid neighbours that the reader leads
// back to itself (in practice one of the first few); the pose's own matrix
// when none does.
Eigen::Matrix4d writtenMatrix(const util::SE3& pose) {
    // k runs over the 81 base-3 numbers of four digits, one digit per coefficient; digit 0 means
    // no step, 1 means +1 grid step and 2 means -1 step. So k = 0 is the nearest grid point
    // itself, and k = 5 (digits 2, 1, 0, 0) steps x down and y up by 2^-46.
    const Eigen::Quaterniond nearest = onGrid(pose.rotation);
    for (int k = 0; k < 81; ++k) {
        Eigen::Quaterniond candidate = nearest;
        for (int i = 0, digits = k; i < 4; ++i, digits /= 3) {
            const int step = digits % 3 == 2 ? -1 : digits % 3;
            candidate.coeffs()[i] += step / kRotationGrid;
        }
        // The matrix is built from the candidate as it stands, without renormalising it.
        const Eigen::Matrix4d m = util::SE3(pose.translation, candidate).matrix();
        // The candidate is accepted when reading m and rounding again gives back exactly this
        // candidate. A later save of the loaded pose then rounds to the same point at k = 0 and
        // writes the same m.
        if (sameBits(onGrid(readRotation(m)), candidate)) return m;
    }
    // Without a fixed point, the reloaded pose may save to different bytes.
    return pose.matrix();
}

// ---------------------------------------------------------------- writing

// Little-endian encoder into a buffer that goes to the stream in blocks.
class Encoder {
public:
    // Bytes go to the stream only in good() and finish(), so the buffer holds everything written
    // since the last of those calls and can grow past this reservation.
    explicit Encoder(std::ostream& out) : out_(out) { buffer_.reserve(kBlock + 4096); }

    // Negative values are written as their two's-complement bit pattern.
    void int32(std::int32_t v) { raw(static_cast<std::uint32_t>(v)); }
    void float32(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        raw(bits);
    }
    // Written low byte first, independent of the host's byte order.
    void float64(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        char b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((bits >> (8 * i)) & 0xff);
        buffer_.append(b, 8);
    }
    void byte(std::uint8_t v) { buffer_.push_back(static_cast<char>(v)); }
    void flag(bool v) { byte(v ? 1 : 0); }
    void bytes(const std::uint8_t* data, std::size_t n) { buffer_.append(reinterpret_cast<const char*>(data), n); }
    // Eigen's default storage is column-major, so the file holds the matrix column by column;
    // readPose fills m.data() in the same order.
    void pose(const util::SE3& pose) {
        const Eigen::Matrix4d m = writtenMatrix(pose);
        for (int i = 0; i < 16; ++i) float64(m.data()[i]);
    }
    void noise(const PoseNoise& noise) {
        for (const float v : noise) float32(v);
    }

    // Hands full blocks to the stream; true while the stream is good.
    bool good() {
        if (buffer_.size() >= kBlock) flush();
        return out_.good();
    }
    // There is no flushing destructor, so output that never reaches finish() loses its buffered
    // tail.
    bool finish() {
        flush();
        return out_.good();
    }

private:
    static constexpr std::size_t kBlock = 1 << 16;

    void raw(std::uint32_t bits) {
        const char b[4] = {static_cast<char>(bits & 0xff), static_cast<char>((bits >> 8) & 0xff),
            static_cast<char>((bits >> 16) & 0xff), static_cast<char>((bits >> 24) & 0xff)};
        buffer_.append(b, 4);
    }
    void flush() {
        // The whole buffer goes out in one write, even when it has grown past kBlock.
        if (!buffer_.empty()) out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        buffer_.clear();
    }

    std::ostream& out_;
    std::string buffer_;
};

// Each character takes four bytes, which is the layout startsAsMapFile looks for.
void writeVersion(Encoder& e) {
    const std::string version = kMapFileVersion;
    e.int32(static_cast<std::int32_t>(version.size()));
    for (const char c : version) e.int32(static_cast<std::int32_t>(c));
}

// Descriptors are numbered from 1 in map-point order; every stored
// descriptor is its own entry, so a point's indices are consecutive.
bool writeDescriptorTable(const Map& map, Encoder& e) {
    // This first pass only counts, so the count can be written before the entries.
    std::size_t count = 0;
    for (const MapPoint& point : map.mapPoints()) count += map.descriptorObservations(point.id).size();
    // Every entry has this one size, and the reader uses it for the whole table.
    e.int32(static_cast<std::int32_t>(map.descriptorBytes()));
    e.int32(static_cast<std::int32_t>(count));
    std::int32_t index = 0;
    for (const MapPoint& point : map.mapPoints()) {
        for (const DescriptorObservationView view : map.descriptorObservations(point.id)) {
            // Indices run 1, 2, 3 and so on. writeMapPoints walks the same points and descriptors
            // in the same order with its own counter, which is how each observation gets its
            // descriptor's index; changing the order of either loop breaks the pairing.
            e.int32(++index);
            e.bytes(view.descriptor(), map.descriptorBytes());
            // Checking after each descriptor lets a large table flush block by block and stops at
            // the first failed write.
            if (!e.good()) return false;
        }
    }
    return true;
}

bool writeMapPoints(const Map& map, Encoder& e) {
    // The announced count must equal the number of points the loop visits, or the reader will
    // misread everything after this section.
    e.int32(static_cast<std::int32_t>(map.mapPointCount()));
    std::int32_t index = 0;
    for (const MapPoint& point : map.mapPoints()) {
        const Map::DescriptorRange descriptors = map.descriptorObservations(point.id);
        e.int32(point.id);
        for (int i = 0; i < 3; ++i) e.float64(point.position[i]);
        e.int32(static_cast<std::int32_t>(descriptors.size()));
        for (const DescriptorObservationView view : descriptors) {
            const DescriptorObservation& o = view.observation();
            // This must match the index writeDescriptorTable gave the same descriptor, and it does
            // so by counting in the same order.
            e.int32(++index);
            e.float32(o.directionX);
            e.float32(o.directionY);
            e.float32(o.directionZ);
            e.float32(o.logDistance);
        }
        if (!e.good()) return false;
    }
    return true;
}

// There is no stream check here; a failure shows up at the first key frame's good() or at
// finish().
void writeCameras(const Map& map, Encoder& e) {
    e.int32(static_cast<std::int32_t>(map.cameraCount()));
    for (const Camera& camera : map.cameras()) {
        // Ids at or above kLoadedCameraIdOffset count as already shifted and are not warned about.
        if (camera.id >= kLargeCameraIdWarning && camera.id < kLoadedCameraIdOffset) {
            util::warn("Large camera ID detected. This is likely break in map load");
        }
        e.int32(camera.id);
        e.pose(camera.pose);
        // The reader refuses more than kMaxParameterCount parameters.
        const int count = camera.model->parameterCount();
        e.int32(camera.model->type());
        e.int32(count);
        for (int i = 0; i < count; ++i) e.float64(camera.model->parameters()[i]);
    }
}

// The field order is time, position, position covariance (column-major), orientation flag byte,
// quaternion x y z w, orientation covariance. The orientation is written even when hasOrientation
// is false, so the record always has one size.
void writeAbsolutePose(const AbsolutePoseSample& s, Encoder& e) {
    e.float64(s.time);
    for (int i = 0; i < 3; ++i) e.float64(s.position[i]);
    for (int i = 0; i < 9; ++i) e.float64(s.positionCovariance.data()[i]);
    e.flag(s.hasOrientation);
    for (int i = 0; i < 4; ++i) e.float64(s.orientation.coeffs()[i]);
    for (int i = 0; i < 9; ++i) e.float64(s.orientationCovariance.data()[i]);
}

// Only points that storableCloudPoint accepts are kept. Normals and colours are taken at the kept
// indices, so they stay aligned with the points.
void writeCloud(const KeyFrame& keyFrame, bool withPointClouds, Encoder& e) {
    std::vector<std::size_t> kept;
    if (withPointClouds && map_file::hasCloud(keyFrame)) {
        for (std::size_t i = 0; i < keyFrame.pointCloud->points.size(); ++i) {
            if (map_file::storableCloudPoint(*keyFrame.pointCloud, i)) kept.push_back(i);
        }
    }
    // No cloud requested, no cloud present, or no storable point: the record is three zero counts,
    // and the reader then leaves the key frame without a cloud.
    if (kept.empty()) {
        for (int i = 0; i < 3; ++i) e.int32(0);
        return;
    }
    const util::PointCloud& cloud = *keyFrame.pointCloud;
    const auto count = static_cast<std::int32_t>(kept.size());
    e.int32(count);
    for (const std::size_t k : kept) {
        for (int i = 0; i < 3; ++i) e.float32(cloud.points[k][i]);
    }
    // A normal count is either 0 or the point count, because the reader refuses any other non-zero
    // count.
    e.int32(cloud.normals.empty() ? 0 : count);
    for (std::size_t j = 0; !cloud.normals.empty() && j < kept.size(); ++j) {
        for (int i = 0; i < 3; ++i) e.float32(cloud.normals[kept[j]][i]);
    }
    const bool colours = !cloud.colors.empty();
    e.int32(colours ? count : 0);
    for (std::size_t j = 0; colours && j < kept.size(); ++j) {
        std::uint8_t rgb[3];
        cloud.colors.getRgb(kept[j], rgb);
        e.bytes(rgb, 3);
    }
}

// The field order must match readKeyFrame: id, time, map pose, odometry pose, previous id, link,
// observations, edges, cloud, constraints.
void writeKeyFrame(const Map& map, const KeyFrame& keyFrame, bool withPointClouds, Encoder& e) {
    const int id = keyFrame.id;
    e.int32(id);
    e.float64(keyFrame.time);
    e.pose(keyFrame.mapPose);
    e.pose(keyFrame.odometryPose);
    // Key frame ids start at 1, so 0 can mean that there is no previous key frame.
    const int previousId = keyFrame.previous ? keyFrame.previous->id : 0;
    e.int32(previousId);
    const KeyFrameLink* link = nullptr;
    if (keyFrame.previous && map.hasOdometryLink(previousId, id)) link = &map.odometryLink(previousId, id);
    // Only a relative-pose link has a place in the file.
    if (link && link->kind == KeyFrameLink::RELATIVE_POSE) {
        e.int32(1);
        e.pose(link->relativePose);
        e.noise(link->noise);
    } else {
        e.int32(0);
    }

    // Each observation is written as depth (through storedDepth), flag byte, map point id, then
    // the pixels as camera id, x and y.
    const std::vector<int>& observed = map.observedMapPoints(id);
    e.int32(static_cast<std::int32_t>(observed.size()));
    for (const int mapPointId : observed) {
        const MapPointObservation& o = map.observation(id, mapPointId);
        e.float32(map_file::storedDepth(o.depth));
        e.flag(o.flag);
        e.int32(mapPointId);
        e.int32(static_cast<std::int32_t>(o.pixels.size()));
        for (const PixelObservation& pixel : o.pixels) {
            e.int32(pixel.cameraId);
            e.float32(pixel.x);
            e.float32(pixel.y);
        }
    }

    // The reader refuses an edge whose `from` is not this key frame's id.
    const auto edges = map.loopClosureEdgesOf(id);
    e.int32(static_cast<std::int32_t>(edges.size()));
    for (const LoopClosureEdge& edge : edges) {
        e.int32(edge.from);
        e.int32(edge.to);
        e.pose(edge.relativePose);
        e.noise(edge.noise);
    }

    writeCloud(keyFrame, withPointClouds, e);

    // Only the absolute pose carries data. The other three constraints are stored as flags alone,
    // and the reader rebuilds them with their make functions.
    const KeyFrameConstraint* absolute = map.findConstraint(id, KeyFrameConstraint::ABSOLUTE_POSE);
    e.flag(absolute != nullptr);
    if (absolute) writeAbsolutePose(absolute->absolutePose, e);
    e.flag(map.findConstraint(id, KeyFrameConstraint::POSE_PRIOR) != nullptr);
    e.flag(map.findConstraint(id, KeyFrameConstraint::FLAGGED_IMU_STATE_PRIOR) != nullptr);
    e.flag(map.findConstraint(id, KeyFrameConstraint::IMU_STATE_PRIOR) != nullptr);
}

// ---------------------------------------------------------------- reading

// Little-endian decoder that never trusts a count: a count is accepted only
// when the data left could hold that many records of their smallest size
// (when the stream cannot tell its length, records are read one by one and
// storage grows only with data actually read). Any failure marks the stream
// failed and keeps the first reason, told with the record being read; reads
// after a failure return zeros.
class Decoder {
public:
    // It measures the bytes left by seeking to the end and back. A stream that cannot seek leaves
    // lengthKnown_ false; counts are then not bounded by length, and reservable() returns 0.
    explicit Decoder(std::istream& in) : in_(in) {
        std::streambuf* buffer = in.rdbuf();
        if (!in.good() || !buffer) {
            refuse("the stream cannot be read");
            return;
        }
        const auto position = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
        const auto end = buffer->pubseekoff(0, std::ios::end, std::ios::in);
        // When seeking to the end fails but the current position is known, it still seeks back
        // there, so reading starts where the caller left the stream.
        if (position != std::streampos(-1) && end != std::streampos(-1) && end >= position) {
            buffer->pubseekpos(position, std::ios::in);
            remaining_ = static_cast<std::uint64_t>(end - position);
            lengthKnown_ = true;
        } else if (position != std::streampos(-1)) {
            buffer->pubseekpos(position, std::ios::in);
        }
    }

    bool ok() const { return !failed_; }
    const std::string& reason() const { return reason_; }

    // The record being read, for the reason of a refusal: "map point 7",
    // "the camera section".
    void at(const char* record, std::int64_t id = kNoId) {
        record_ = record;
        recordId_ = id;
    }

    // Fails the read, keeping the first reason: the record and the cause.
    bool refuse(const std::string& cause) {
        // Later refusals still mark the failure but keep the first reason, which names the record
        // where reading first went wrong.
        if (reason_.empty()) {
            reason_ =
                (recordId_ == kNoId ? std::string(record_) : std::string(record_) + " " + std::to_string(recordId_)) +
                ": " + cause;
        }
        failed_ = true;
        // Setting failbit makes the caller's stream report the failure too.
        in_.setstate(std::ios::failbit);
        return false;
    }

    std::int32_t int32() { return static_cast<std::int32_t>(raw32()); }
    float float32() {
        const std::uint32_t bits = raw32();
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }
    double float64() {
        std::uint8_t b[8] = {0};
        read(b, 8);
        std::uint64_t bits = 0;
        for (int i = 7; i >= 0; --i) bits = (bits << 8) | b[i];
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    }
    std::uint8_t byte() {
        std::uint8_t b = 0;
        read(&b, 1);
        return b;
    }
    // A flag byte: any value other than 0 counts as set.
    bool flag() { return byte() != 0; }
    Eigen::Vector3f vector3f() {
        Eigen::Vector3f v;
        for (int i = 0; i < 3; ++i) v[i] = float32();
        return v;
    }

    // Reads a count of records of at least recordBytes each. False (stream
    // failed) for a negative count or one the data left cannot hold.
    bool count(std::int32_t& n, std::uint64_t recordBytes, const char* what) {
        // A count is read and checked in one step, so a bad count stops reading before any record
        // is read.
        n = int32();
        return fits(n, recordBytes, what);
    }
    // The same for a count already read.
    bool fits(std::int32_t n, std::uint64_t recordBytes, const char* what) {
        // The product is taken in 64 bits; n is below 2^31 and recordBytes below about 2^31 + 4,
        // so it cannot overflow. For example, 2000 announced key frames need 600000 bytes left.
        if (failed_) return false;
        if (n < 0) return refuse(util::format("the count of %s is %d", what, n));
        if (lengthKnown_ && static_cast<std::uint64_t>(n) * recordBytes > remaining_) {
            return refuse(
                util::format("the file ends early (the count of %s, %d, is more than the rest holds)", what, n));
        }
        return true;
    }
    // How many of n announced records storage may be reserved for.
    std::size_t reservable(std::int32_t n) const { return lengthKnown_ ? static_cast<std::size_t>(n) : 0; }

    // Appends n bytes to out, block by block, so that an unknown-length
    // stream cannot make it allocate beyond the data.
    bool append(std::vector<std::uint8_t>& out, std::uint64_t n) {
        // With a known length, the check happens before allocating. Otherwise the buffer grows in
        // 64 KiB blocks, so it can run ahead of the data by at most one block, and a short read
        // leaves that block zero-filled.
        if (lengthKnown_ && n > remaining_) return refuse("the file ends early");
        while (n > 0 && !failed_) {
            const std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>(n, 1 << 16));
            const std::size_t offset = out.size();
            out.resize(offset + block);
            read(out.data() + offset, block);
            n -= block;
        }
        return !failed_;
    }

private:
    // This value lies outside the int32 range that ids come from, so no real id equals it.
    static constexpr std::int64_t kNoId = std::numeric_limits<std::int64_t>::min();

    std::uint32_t raw32() {
        std::uint8_t b[4] = {0};
        read(b, 4);
        return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
            static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }
    // After a failure, every read yields zeros, so callers may read a whole record and check ok()
    // once. sgetn reads the buffer directly, so the stream's state flags do not stop it.
    void read(std::uint8_t* data, std::size_t n) {
        if (failed_) {
            std::memset(data, 0, n);
            return;
        }
        const std::streamsize got = in_.rdbuf()->sgetn(reinterpret_cast<char*>(data), static_cast<std::streamsize>(n));
        // On a short read the partial bytes are dropped as well, and eofbit is set along with the
        // refusal.
        if (got != static_cast<std::streamsize>(n)) {
            std::memset(data, 0, n);
            in_.setstate(std::ios::eofbit);
            refuse("the file ends early");
            return;
        }
        // remaining_ shrinks only on successful reads, so it never goes below zero.
        if (lengthKnown_) remaining_ -= n;
    }

    std::istream& in_;
    bool failed_ = false;
    bool lengthKnown_ = false;
    std::uint64_t remaining_ = 0;
    std::string reason_;
    // The version is the first thing read, so this is what a refusal names before any at() call.
    const char* record_ = "the version";
    std::int64_t recordId_ = kNoId;
};

// A value beyond its bound: the file is damaged, refused, not loaded.
bool checkValue(Decoder& d, double value, double limit, const char* what) {
    // The limit comes from finiteWithin; a value it rejects refuses the whole file, with the value
    // and its limit in the reason.
    if (finiteWithin(value, limit)) return true;
    return d.refuse(util::format("%s is %g (at most %g in size in a map)", what, value, limit));
}

template <typename Derived>
bool checkValues(Decoder& d, const Eigen::DenseBase<Derived>& values, double limit, const char* what) {
    // The values are checked column by column, and the first bad one is the one reported.
    for (Eigen::Index c = 0; c < values.cols(); ++c) {
        for (Eigen::Index r = 0; r < values.rows(); ++r) {
            if (!checkValue(d, values(r, c), limit, what)) return false;
        }
    }
    return true;
}

// A pose matrix as the writer writes it: a rotation (orthonormal within
// kRotationTolerance, determinant 1), a translation within
// kMaxMapCoordinate, the last row 0 0 0 1.
bool readPose(Decoder& d, const char* what, util::SE3& pose) {
    Eigen::Matrix4d m;
    for (int i = 0; i < 16; ++i) m.data()[i] = d.float64();
    if (!d.ok()) return false;
    if (!m.allFinite()) return d.refuse(util::format("the %s holds a value that is not finite", what));
    const Eigen::Matrix3d R = m.topLeftCorner<3, 3>();
    const bool rotation =
        (R.transpose() * R - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() <= kRotationTolerance &&
        R.determinant() > 0;
    // The last row is checked with the same tolerance as the rotation.
    const bool lastRow = (m.row(3) - Eigen::RowVector4d(0, 0, 0, 1)).cwiseAbs().maxCoeff() <= kRotationTolerance;
    if (!rotation || !lastRow) return d.refuse(util::format("the %s is not a rigid transform", what));
    if (!checkValues(d, m.topRightCorner<3, 1>(), kMaxMapCoordinate, "a translation")) return false;
    // The rotation goes through readRotation, which the writer's grid search simulates; a matrix
    // written by writtenMatrix therefore yields the quaternion the writer expects.
    pose = util::SE3(m.topRightCorner<3, 1>(), readRotation(m));
    return true;
}

// Noise values are only checked for being finite, not for size.
bool readNoise(Decoder& d, const char* what, PoseNoise& noise) {
    for (float& v : noise) v = d.float32();
    if (!d.ok()) return false;
    for (const float v : noise) {
        if (!std::isfinite(v)) return d.refuse(util::format("the %s noise holds a value that is not finite", what));
    }
    return true;
}

void readVersion(Decoder& d, bool skipVersionCheck) {
    std::int32_t length = 0;
    // Since each character takes four bytes, a length longer than the rest of the file is refused
    // as an early end before the range check below.
    if (!d.count(length, 4, "version characters")) return;
    if (length < 1 || length > kMaxVersionCharacters) {
        d.refuse(util::format(
            "the file does not start as a map file does (a version of 1 to %d characters)", kMaxVersionCharacters));
        return;
    }
    std::string version;
    version.reserve(d.reservable(length));
    // Only the low byte of each word is kept; unlike startsAsMapFile, the upper bytes are not
    // checked here. The loop stops once a read fails.
    for (std::int32_t i = 0; i < length && d.ok(); ++i) version.push_back(static_cast<char>(d.int32() & 0xff));
    // A mismatch throws instead of refusing, the only error from the reader that throws; loadMap
    // catches it. A version that failed to read never throws.
    if (d.ok() && !skipVersionCheck && version != kMapFileVersion) {
        util::throwError(
            "Binary map version (%s) must be the same as the SDK version (%s)", version.c_str(), kMapFileVersion);
    }
}

// Descriptor table: index -> offset into one byte block.
struct DescriptorTable {
    // This is the size of every entry, as the file gives it.
    std::uint64_t descriptorBytes = 0;
    // All entries are stored end to end in this one block.
    std::vector<std::uint8_t> bytes;
    // This maps a file index to the start of its entry in bytes.
    absl::flat_hash_map<std::int32_t, std::uint64_t> offsets;
};

bool readDescriptorTable(Decoder& d, DescriptorTable& table) {
    d.at("the descriptor table");
    const std::int32_t descriptorBytes = d.int32();
    if (!d.ok()) return false;
    if (descriptorBytes < 0) return d.refuse(util::format("the descriptor size is %d bytes", descriptorBytes));
    table.descriptorBytes = static_cast<std::uint64_t>(descriptorBytes);
    std::int32_t count = 0;
    // Each entry is a 4-byte index plus descriptorBytes. A descriptor size of 0 is allowed, and
    // its entries are then just indices.
    if (!d.count(count, 4 + table.descriptorBytes, "descriptors")) return false;
    table.offsets.reserve(d.reservable(count));
    for (std::int32_t i = 0; i < count; ++i) {
        // The index is read before at(), so a refusal about this entry names it. The bytes are
        // appended before the index checks, so the stream stays in step up to the refusal.
        const std::int32_t index = d.int32();
        d.at("descriptor", index);
        const std::uint64_t offset = table.bytes.size();
        if (!d.append(table.bytes, table.descriptorBytes)) return false;
        if (index == 0) return d.refuse("index 0 (indices start at 1)");
        // emplace fails on an index already present, so each index maps to exactly one entry.
        if (!table.offsets.emplace(index, offset).second) return d.refuse("its index is given twice");
    }
    return d.ok();
}

bool readDescriptorObservation(Decoder& d, DescriptorObservation& values) {
    values.directionX = d.float32();
    values.directionY = d.float32();
    values.directionZ = d.float32();
    values.logDistance = d.float32();
    // The file holds no scale, so every loaded observation gets 0.
    values.scale = 0;
    if (!d.ok()) return false;
    const Eigen::Vector4d v(values.directionX, values.directionY, values.directionZ, values.logDistance);
    return checkValues(d, v, kMaxMapCoordinate, "a descriptor's direction or log distance");
}

bool readMapPoints(Map& map, Decoder& d, const DescriptorTable& table) {
    d.at("the map-point section");
    std::int32_t count = 0;
    if (!d.count(count, kMapPointBytes, "map points")) return false;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t id = d.int32();
        if (!d.ok()) return false;
        d.at("map point", id);
        // Map point ids start at 1, so 0 is refused.
        if (id == 0) return d.refuse("id 0 (ids start at 1)");
        // The point is created before its data is checked.
        if (map.hasMapPoint(id)) return d.refuse("its id is given twice");
        MapPoint& point = map.createMapPoint(id);
        for (int k = 0; k < 3; ++k) point.position[k] = d.float64();
        // Checking ok() first keeps a failed read's zeros from being reported as an out-of-range
        // value.
        if (!d.ok() || !checkValues(d, point.position, kMaxMapCoordinate, "a position coordinate")) return false;
        std::int32_t descriptors = 0;
        if (!d.count(descriptors, kDescriptorObservationBytes, "descriptors")) return false;
        map.clearDescriptors(id);
        for (std::int32_t k = 0; k < descriptors; ++k) {
            const std::int32_t index = d.int32();
            DescriptorObservation values;
            if (!readDescriptorObservation(d, values)) return false;
            // The index is checked after the record's bytes are read, so the decoder has consumed
            // the whole observation by then.
            if (index == 0) return d.refuse("descriptor index 0 (indices start at 1)");
            const auto entry = table.offsets.find(index);
            if (entry == table.offsets.end()) {
                return d.refuse(util::format("descriptor %d is not in the descriptor table", index));
            }
            // The descriptor's bytes are passed from the table block at the entry's offset, with
            // the table's one descriptor size.
            map.addDescriptor(id, values, table.bytes.data() + entry->second, table.descriptorBytes);
        }
        if (!d.ok()) return false;
    }
    return true;
}

// The id a camera id of the file takes in the loaded map; negative ids are
// never written (the SLAM numbers its cameras from 0) and would move onto
// ids the file may hold itself.
int loadedCameraId(std::int32_t fileId) { return shiftedCameraId(fileId); }

// Each camera record is id, pose, model type, parameter count and parameters. The id is moved
// through loadedCameraId, and the model comes from Camera::Model::build.
bool readCameras(Map& map, Decoder& d) {
    d.at("the camera section");
    std::int32_t count = 0;
    if (!d.count(count, kCameraBytes, "cameras")) return false;
    // Ids as the file gives them: the writer writes each once. Two ids may
    // still meet on loading (0 and 1000000 of a map saved after one was
    // loaded into it): the later record is the camera, as the SLAM's own
    // camera moved up onto the loaded one.
    absl::flat_hash_set<std::int32_t> fileIds;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t fileId = d.int32();
        if (!d.ok()) return false;
        d.at("camera", fileId);
        if (fileId < 0) return d.refuse("its id is negative");
        // The uniqueness check is on the file's ids, before shifting, so two loaded ids that meet
        // are not refused here.
        if (!fileIds.insert(fileId).second) return d.refuse("its id is given twice");
        const int id = loadedCameraId(fileId);
        util::SE3 pose;
        if (!readPose(d, "camera pose", pose)) return false;
        const std::int32_t type = d.int32();
        const std::int32_t parameterCount = d.int32();
        if (!d.ok()) return false;
        if (parameterCount < 0 || parameterCount > kMaxParameterCount) {
            return d.refuse(util::format("%d model parameters (at most %d)", parameterCount, kMaxParameterCount));
        }
        // parameterCount has been bounded to 0..kMaxParameterCount above, so the fixed array is
        // large enough.
        double parameters[kMaxParameterCount];
        for (std::int32_t k = 0; k < parameterCount; ++k) parameters[k] = d.float64();
        if (!d.ok()) return false;
        for (std::int32_t k = 0; k < parameterCount; ++k) {
            if (!checkValue(d, parameters[k], kMaxMapCoordinate, "a model parameter")) return false;
        }
        std::unique_ptr<Camera::Model> model;
        try {
            // A runtime_error from build becomes a refusal, so an unknown model type or parameter
            // count fails the read instead of throwing out of the reader.
            model = Camera::Model::build(type, parameters, parameterCount);
        } catch (const std::runtime_error&) {
            return d.refuse(util::format(
                "model type %d with %d parameters is no camera model of the engine", type, parameterCount));
        }
        // cameraOrCreate reuses a camera whose loaded id already exists, so the later record's
        // pose and model replace the earlier one's.
        Camera& camera = map.cameraOrCreate(id);
        camera.pose = pose;
        camera.model = std::move(model);
    }
    return true;
}

// The camera id is shifted the same way readCameras shifts it, and the camera must already exist;
// this is why cameras come before key frames.
bool readPixel(Map& map, Decoder& d, int mapPointId, PixelObservation& pixel) {
    const std::int32_t fileId = d.int32();
    pixel.x = d.float32();
    pixel.y = d.float32();
    if (!d.ok()) return false;
    if (fileId < 0) {
        return d.refuse(
            util::format("the observation of map point %d names camera %d, a negative id", mapPointId, fileId));
    }
    pixel.cameraId = loadedCameraId(fileId);
    if (!map.hasCamera(pixel.cameraId)) {
        return d.refuse(util::format(
            "the observation of map point %d names camera %d, which the file does not hold", mapPointId, fileId));
    }
    // Both coordinates are bounded by kMaxPixelCoordinate.
    return checkValue(d, pixel.x, kMaxPixelCoordinate, "a pixel coordinate") &&
        checkValue(d, pixel.y, kMaxPixelCoordinate, "a pixel coordinate");
}

bool readObservations(Map& map, int keyFrameId, Decoder& d) {
    std::int32_t count = 0;
    // Each observation is at least 13 bytes before its pixels.
    if (!d.count(count, kObservationBytes, "observations")) return false;
    for (std::int32_t i = 0; i < count; ++i) {
        MapPointObservation observation;
        observation.depth = d.float32();
        observation.flag = d.flag();
        observation.mapPointId = d.int32();
        const std::int32_t pixels = d.int32();
        if (!d.ok()) return false;
        if (!checkValue(d, observation.depth, kMaxMapCoordinate, "a depth")) return false;
        // Pixels are checked as at least 1 here and bounded by the bytes left on the next line, so
        // a count of 0 or one too large is refused before anything is reserved.
        if (pixels < 1) {
            return d.refuse(util::format(
                "the observation of map point %d has %d pixels (at least 1)", observation.mapPointId, pixels));
        }
        if (!d.fits(pixels, kPixelBytes, "pixels")) return false;
        observation.pixels.reserve(d.reservable(pixels));
        for (std::int32_t k = 0; k < pixels; ++k) {
            PixelObservation pixel;
            // The pixels of an observation that is later dropped are still read and checked, so
            // the stream stays aligned.
            if (!readPixel(map, d, observation.mapPointId, pixel)) return false;
            observation.pixels.push_back(pixel);
        }
        // An observation of map point 0 is dropped.
        if (observation.mapPointId == 0) continue;
        if (!map.hasMapPoint(observation.mapPointId)) {
            return d.refuse(
                util::format("it observes map point %d, which the file does not hold", observation.mapPointId));
        }
        // addObservation returns the stored observation, and the whole record read here is
        // assigned to it.
        map.addObservation(keyFrameId, observation.mapPointId) = observation;
    }
    return true;
}

bool readEdges(Map& map, int keyFrameId, Decoder& d) {
    std::int32_t count = 0;
    if (!d.count(count, kEdgeBytes, "loop-closure edges")) return false;
    for (std::int32_t i = 0; i < count; ++i) {
        const int from = d.int32();
        const int to = d.int32();
        util::SE3 pose;
        PoseNoise noise;
        // Pose and noise are read before the `from` check, so the refusal comes with the record
        // fully consumed.
        if (!readPose(d, "loop-closure edge pose", pose) || !readNoise(d, "loop-closure edge", noise)) return false;
        // Key frame k lists the edges leaving k.
        if (from != keyFrameId) return d.refuse(util::format("it lists a loop-closure edge from key frame %d", from));
        // `to` is not checked against the key frames read so far.
        LoopClosureEdge& edge = map.addLoopClosureEdge(from, to);
        edge.relativePose = pose;
        edge.noise = noise;
        // The file holds no weight, so every loaded edge gets weight 1.
        edge.weight = 1.0;
    }
    return true;
}

bool readCloudVectors(Decoder& d, std::int32_t count, std::vector<Eigen::Vector3f>& out, const char* what) {
    out.reserve(d.reservable(count));
    // The loop stops at the first failed read, and each vector is range-checked as it arrives.
    for (std::int32_t i = 0; i < count && d.ok(); ++i) {
        out.push_back(d.vector3f());
        if (d.ok() && !checkValues(d, out.back(), kMaxMapCoordinate, what)) return false;
    }
    return d.ok();
}

bool readCloud(KeyFrame& keyFrame, Decoder& d) {
    std::int32_t points = 0;
    if (!d.count(points, kVectorBytes, "point-cloud points")) return false;
    std::shared_ptr<util::PointCloud> cloud;
    // A count of 0 leaves cloud null, and the key frame then gets no cloud.
    if (points >= 1) {
        cloud = std::make_shared<util::PointCloud>();
        if (!readCloudVectors(d, points, cloud->points, "a point-cloud coordinate")) return false;
    }
    std::int32_t normals = 0;
    if (!d.count(normals, kVectorBytes, "point-cloud normals")) return false;
    if (normals > 0) {
        // A non-zero normal count must equal the point count, which is then at least 1, so cloud
        // is not null when it is dereferenced.
        if (normals != points) return d.refuse(util::format("its cloud has %d normals for %d points", normals, points));
        if (!readCloudVectors(d, normals, cloud->normals, "a point-cloud normal")) return false;
    }
    std::int32_t colours = 0;
    if (!d.count(colours, kColourBytes, "point-cloud colours")) return false;
    if (colours > 0) {
        // This has the same rule as the normals, and for the same reason.
        if (colours != points) return d.refuse(util::format("its cloud has %d colours for %d points", colours, points));
        cloud->colors.bytes.reserve(3 * d.reservable(colours));
        for (std::int32_t i = 0; i < colours && d.ok(); ++i) {
            // A braced initializer list evaluates its elements left to right, so the bytes are
            // read as r, g, b.
            const std::uint8_t rgb[3] = {d.byte(), d.byte(), d.byte()};
            cloud->colors.addRgb(rgb);
        }
    }
    if (!d.ok()) return false;
    // The cloud is attached only after all three parts have been read.
    keyFrame.pointCloud = std::move(cloud);
    return true;
}

bool readAbsolutePose(Decoder& d, AbsolutePoseSample& s) {
    // These are read in writeAbsolutePose's order; the orientation is read even when its flag is
    // clear.
    s.time = d.float64();
    for (int i = 0; i < 3; ++i) s.position[i] = d.float64();
    for (int i = 0; i < 9; ++i) s.positionCovariance.data()[i] = d.float64();
    s.hasOrientation = d.flag();
    for (int i = 0; i < 4; ++i) s.orientation.coeffs()[i] = d.float64();
    for (int i = 0; i < 9; ++i) s.orientationCovariance.data()[i] = d.float64();
    if (!d.ok()) return false;
    const char* what = "a value of its absolute pose";
    // Time is bounded by kMaxMapTime and everything else by kMaxMapCoordinate, and the first value
    // out of range is the one reported.
    return checkValue(d, s.time, kMaxMapTime, what) && checkValues(d, s.position, kMaxMapCoordinate, what) &&
        checkValues(d, s.positionCovariance, kMaxMapCoordinate, what) &&
        checkValues(d, s.orientation.coeffs(), kMaxMapCoordinate, what) &&
        checkValues(d, s.orientationCovariance, kMaxMapCoordinate, what);
}

bool readConstraints(Map& map, int id, Decoder& d) {
    // The absolute pose's flag is followed directly by its sample, so it must be read before the
    // three plain flags.
    if (d.flag()) {
        AbsolutePoseSample sample;
        if (!readAbsolutePose(d, sample)) return false;
        map.addConstraint(id) = KeyFrameConstraint::makeAbsolutePose(sample);
    }
    // File order: pose prior, flagged IMU-state prior, IMU-state prior.
    const bool posePrior = d.flag();
    const bool flaggedImuStatePrior = d.flag();
    const bool imuStatePrior = d.flag();
    // All three flags are read before any constraint is added, so a short file adds none of them.
    if (!d.ok()) return false;
    if (posePrior) map.addConstraint(id) = KeyFrameConstraint::makePosePrior();
    if (flaggedImuStatePrior) map.addConstraint(id) = KeyFrameConstraint::makeFlaggedImuStatePrior();
    if (imuStatePrior) map.addConstraint(id) = KeyFrameConstraint::makeImuStatePrior();
    return true;
}

bool readOdometryLink(Map& map, int id, int previousId, Decoder& d) {
    // Any marker other than 1 means the record has no link, and in that case nothing more is read.
    if (d.int32() != 1) return d.ok();
    util::SE3 pose;
    PoseNoise noise;
    // Pose and noise are read before the previous key frame check, so the stream stays in step.
    if (!readPose(d, "odometry link pose", pose) || !readNoise(d, "odometry link", noise)) return false;
    // A link needs a previous key frame to attach to.
    if (previousId == 0) return d.refuse("it has an odometry link but no previous key frame");
    map.odometryLinkOrCreate(previousId, id) = KeyFrameLink::makeRelativePose(pose, noise);
    return true;
}

bool readKeyFrame(Map& map, Decoder& d) {
    const int id = d.int32();
    if (!d.ok()) return false;
    d.at("key frame", id);
    // Key frame ids start at 1, so 0 also serves as "no previous key frame".
    if (id == 0) return d.refuse("id 0 (ids start at 1)");
    // Ids are unique in a file.
    if (map.findKeyFrame(id, false)) return d.refuse("its id is given twice");
    KeyFrame& keyFrame = map.createKeyFrame(id);
    keyFrame.time = d.float64();
    // The time is checked right after it is read, before the poses.
    if (!d.ok() || !checkValue(d, keyFrame.time, kMaxMapTime, "its time")) return false;
    if (!readPose(d, "map pose", keyFrame.mapPose) || !readPose(d, "odometry pose", keyFrame.odometryPose)) {
        return false;
    }
    const int previousId = d.int32();
    if (!d.ok()) return false;
    if (previousId != 0) {
        // Key frames come in ascending id order: the previous one was read.
        if (previousId >= id || !map.findKeyFrame(previousId, false)) {
            return d.refuse(util::format("its previous key frame %d is not an earlier key frame", previousId));
        }
        map.linkToPreviousKeyFrame(id, previousId);
    }
    // The && chain stops at the first part that fails; the parts must be called in the writer's
    // order.
    return readOdometryLink(map, id, previousId, d) && readObservations(map, id, d) && readEdges(map, id, d) &&
        readCloud(keyFrame, d) && readConstraints(map, id, d);
}

}  // namespace

bool writeMapBinary(const Map& map, std::ostream& out, bool withPointClouds) {
    // The map is checked with map_file::checkWritable before any byte is written.
    map_file::checkWritable(map, withPointClouds);
    Encoder e(out);
    writeVersion(e);
    // A false return means that writing to the stream failed; the bytes written so far stay in the
    // stream.
    if (!writeDescriptorTable(map, e)) return false;
    if (!writeMapPoints(map, e)) return false;
    // Its stream failures surface at the next good() or finish() call.
    writeCameras(map, e);
    e.int32(static_cast<std::int32_t>(map.keyFrameCount()));
    for (const KeyFrame& keyFrame : map.keyFrames()) {
        writeKeyFrame(map, keyFrame, withPointClouds, e);
        if (!e.good()) return false;
    }
    // This sends the last partial block to the stream and reports the stream's final state.
    return e.finish();
}

bool readMapBinary(Map& map, std::istream& in, bool skipVersionCheck, std::string* refusal) {
    // The map is cleared first, so nothing from an earlier map is mixed into the loaded one.
    map.clear();
    Decoder d(in);
    // This may throw on a version mismatch; any other failure is picked up by the sections that
    // follow, which return false at once.
    readVersion(d, skipVersionCheck);
    DescriptorTable table;
    bool ok = readDescriptorTable(d, table) && readMapPoints(map, d, table) && readCameras(map, d);
    if (ok) {
        // This names the section so that a bad key-frame count is reported against it.
        d.at("the key-frame section");
        std::int32_t keyFrames = 0;
        ok = d.count(keyFrames, kKeyFrameBytes, "key frames");
        for (std::int32_t i = 0; ok && i < keyFrames; ++i) ok = readKeyFrame(map, d);
    }
    // d.ok() is checked as well because readVersion returns nothing, and a failure there must not
    // be taken as success.
    if (ok && d.ok()) return true;
    // With a refusal string the caller gets the reason; without one it is only logged as a
    // warning.
    if (refusal) {
        *refusal = d.reason();
    } else {
        util::warn("map file: " + d.reason());
    }
    return false;
}

std::string notMapFileReason(const std::string& path) {
    // An empty result means either that the file could not be opened or that it starts like a map
    // file. loadMap opens the file itself first, so it reports open failures on its own.
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) return "";
    // 260 bytes cover the length word and the longest version startsAsMapFile accepts.
    std::string head(4 * (1 + kMaxVersionCharacters), '\0');
    file.read(&head[0], static_cast<std::streamsize>(head.size()));
    // gcount gives the bytes actually read, so a short file yields a short head.
    head.resize(static_cast<std::size_t>(file.gcount()));
    return startsAsMapFile(head) ? "" : describeOtherFile(head);
}

void loadMap(Map& map, const std::string& path, bool skipVersionCheck) {
    std::error_code error;
    // The error_code overload does not throw. If the check itself fails, the result is false and
    // the open below reports the problem.
    if (std::filesystem::is_directory(path, error)) {
        util::throwError("failed to read map from %s: it is a folder, not a map file", path.c_str());
    }
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) util::throwError("failed to open %s for reading", path.c_str());
    // This opens the file a second time, so `file` is still at its start for the reader.
    const std::string other = notMapFileReason(path);
    if (!other.empty()) util::throwError("%s is not a map file: %s", path.c_str(), other.c_str());
    std::string refusal;
    bool loaded = false;
    try {
        // This passes a refusal string, so failures come back as text instead of a warning.
        loaded = readMapBinary(map, file, skipVersionCheck, &refusal);
    } catch (const std::runtime_error& e) {
        // The version check, the one refusal that throws.
        util::throwError("%s: %s (`skipMapVersionCheck: true` loads it anyway)", path.c_str(),
            util::withoutPrefix(e.what(), "Quorvane error: ").c_str());
    }
    // Every refusal other than the version becomes one thrown error naming the path and the
    // reason.
    if (!loaded) util::throwError("failed to read map from %s: %s", path.c_str(), refusal.c_str());
}

}  // namespace slam
