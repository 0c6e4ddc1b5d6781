#include "slam/map/binary_map_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "util/error.hpp"
#include "util/version.hpp"

namespace slam {

const char* const kMapFileVersion = api::kSdkVersion;

namespace {

// Internal checks of the map file.
enum Check : int {
    DUPLICATE_DESCRIPTOR_INDEX = 2101,
    DUPLICATE_MAP_POINT = 2102,
    DESCRIPTOR_INDEX_ZERO = 2103,
    PARAMETER_COUNT = 2104,
    KEY_FRAME_ID_ZERO = 2105,
    PIXEL_COUNT = 2106,
    CLOUD_COUNT = 2107,
    CAMERA_WITHOUT_MODEL = 2110,
    OBSERVATION_OF_MISSING_POINT = 2111,
    CLOUD_LENGTH = 2112,
    DESCRIPTOR_LENGTH = 2113,
};

constexpr int kMaxParameterCount = 99;
constexpr int kLargeCameraIdWarning = 500000;

// Smallest encoded sizes, in bytes, of the records a count announces.
constexpr std::size_t kPoseBytes = 16 * 8;
constexpr std::size_t kNoiseBytes = 18 * 4;
constexpr std::size_t kMapPointBytes = 4 + 3 * 8 + 4;
constexpr std::size_t kDescriptorObservationBytes = 4 + 3 * 4 + 4;
constexpr std::size_t kCameraBytes = 4 + kPoseBytes + 4 + 4;
constexpr std::size_t kKeyFrameBytes = 4 + 8 + 2 * kPoseBytes + 4 + 4 + 4 + 4 + 3 * 4 + 4;
constexpr std::size_t kObservationBytes = 4 + 1 + 4 + 4;
constexpr std::size_t kPixelBytes = 4 + 4 + 4;
constexpr std::size_t kEdgeBytes = 4 + 4 + kPoseBytes + kNoiseBytes;
constexpr std::size_t kVectorBytes = 3 * 4;
constexpr std::size_t kColourBytes = 3;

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
    const auto& c = q.coeffs();  // x, y, z, w
    const bool flip = c[3] != 0 ? c[3] < 0 : c[0] != 0 ? c[0] < 0 : c[1] != 0 ? c[1] < 0 : c[2] < 0;
    if (flip) q.coeffs() = -q.coeffs();
    q.coeffs().array() += 0.0;
    return q;
}

// The unit quaternion rounded to the grid, with one sign.
Eigen::Quaterniond onGrid(const Eigen::Quaterniond& q) {
    Eigen::Quaterniond g = util::SE3(Eigen::Vector3d::Zero(), q).normalized().rotation;
    for (int i = 0; i < 4; ++i) g.coeffs()[i] = std::nearbyint(g.coeffs()[i] * kRotationGrid) / kRotationGrid;
    return withOneSign(g);
}

Eigen::Quaterniond readRotation(const Eigen::Matrix4d& m) { return withOneSign(util::SE3::fromMatrix(m).rotation); }

bool sameBits(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
    return std::memcmp(a.coeffs().data(), b.coeffs().data(), sizeof(double) * 4) == 0;
}

// The matrix the file holds for `pose`: that of the grid point nearest its
// rotation, or of the first of its 80 grid neighbours that the reader leads
// back to itself (in practice one of the first few); the pose's own matrix
// when none does.
Eigen::Matrix4d writtenMatrix(const util::SE3& pose) {
    if (!pose.rotation.coeffs().allFinite()) {
        // One NaN for every rotation entry, so that such a file, too, is
        // written back the same.
        Eigen::Matrix4d m = pose.matrix();
        m.topLeftCorner<3, 3>().setConstant(std::numeric_limits<double>::quiet_NaN());
        return m;
    }
    const Eigen::Quaterniond nearest = onGrid(pose.rotation);
    for (int k = 0; k < 81; ++k) {
        Eigen::Quaterniond candidate = nearest;
        for (int i = 0, digits = k; i < 4; ++i, digits /= 3) {
            const int step = digits % 3 == 2 ? -1 : digits % 3;
            candidate.coeffs()[i] += step / kRotationGrid;
        }
        const Eigen::Matrix4d m = util::SE3(pose.translation, candidate).matrix();
        if (sameBits(onGrid(readRotation(m)), candidate)) return m;
    }
    return pose.matrix();
}

// ---------------------------------------------------------------- writing

// Little-endian encoder into a buffer that goes to the stream in blocks.
class Encoder {
public:
    explicit Encoder(std::ostream& out) : out_(out) { buffer_.reserve(kBlock + 4096); }

    void int32(std::int32_t v) { raw(static_cast<std::uint32_t>(v)); }
    void float32(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        raw(bits);
    }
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
        if (!buffer_.empty()) out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        buffer_.clear();
    }

    std::ostream& out_;
    std::string buffer_;
};

bool hasCloud(const KeyFrame& keyFrame) { return keyFrame.pointCloud && !keyFrame.pointCloud->points.empty(); }

// Refuses, before a byte is written, a map whose file the reader would
// refuse or that would read past its own storage.
void checkWritable(const Map& map, bool withPointClouds) {
    for (const MapPoint& point : map.mapPoints()) {
        if (point.id == 0) util::throwError("cannot save a map with map point id 0 (ids start at 1)");
        const Map::DescriptorRange descriptors = map.descriptorObservations(point.id);
        if (!descriptors.empty() && descriptors.begin().descriptorBytes() != map.descriptorBytes()) {
            util::throwCheckFailure(DESCRIPTOR_LENGTH);
        }
    }
    for (const Camera& camera : map.cameras()) {
        if (!camera.model) util::throwCheckFailure(CAMERA_WITHOUT_MODEL);
        if (camera.model->parameterCount() < 0 || camera.model->parameterCount() > kMaxParameterCount) {
            util::throwCheckFailure(PARAMETER_COUNT);
        }
    }
    for (const KeyFrame& keyFrame : map.keyFrames()) {
        if (keyFrame.id == 0) util::throwError("cannot save a map with key frame id 0 (ids start at 1)");
        if (keyFrame.previous) {
            const KeyFrame* stored = map.findKeyFrame(keyFrame.previous->id, false);
            if (stored != keyFrame.previous || keyFrame.previous->id >= keyFrame.id) {
                util::throwError(
                    "cannot save key frame %d: its previous key frame %d is not an earlier key frame "
                    "of the map",
                    keyFrame.id, keyFrame.previous->id);
            }
        }
        for (const int mapPointId : map.observedMapPoints(keyFrame.id)) {
            if (!map.hasMapPoint(mapPointId)) util::throwCheckFailure(OBSERVATION_OF_MISSING_POINT);
            if (map.observation(keyFrame.id, mapPointId).pixels.empty()) {
                util::throwError("cannot save observation of map point %d by key frame %d: it has no pixel", mapPointId,
                    keyFrame.id);
            }
        }
        if (withPointClouds && hasCloud(keyFrame)) {
            const util::PointCloud& cloud = *keyFrame.pointCloud;
            if (!cloud.normals.empty() && cloud.normals.size() != cloud.points.size()) {
                util::throwCheckFailure(CLOUD_LENGTH);
            }
            if (!cloud.colors.empty() && cloud.colors.size() != cloud.points.size()) {
                util::throwCheckFailure(CLOUD_LENGTH);
            }
        }
    }
}

void writeVersion(Encoder& e) {
    const std::string version = kMapFileVersion;
    e.int32(static_cast<std::int32_t>(version.size()));
    for (const char c : version) e.int32(static_cast<std::int32_t>(c));
}

// Descriptors are numbered from 1 in map-point order; every stored
// descriptor is its own entry, so a point's indices are consecutive.
bool writeDescriptorTable(const Map& map, Encoder& e) {
    std::size_t count = 0;
    for (const MapPoint& point : map.mapPoints()) count += map.descriptorObservations(point.id).size();
    e.int32(static_cast<std::int32_t>(map.descriptorBytes()));
    e.int32(static_cast<std::int32_t>(count));
    std::int32_t index = 0;
    for (const MapPoint& point : map.mapPoints()) {
        for (const DescriptorObservationView view : map.descriptorObservations(point.id)) {
            e.int32(++index);
            e.bytes(view.descriptor(), map.descriptorBytes());
            if (!e.good()) return false;
        }
    }
    return true;
}

bool writeMapPoints(const Map& map, Encoder& e) {
    e.int32(static_cast<std::int32_t>(map.mapPointCount()));
    std::int32_t index = 0;
    for (const MapPoint& point : map.mapPoints()) {
        const Map::DescriptorRange descriptors = map.descriptorObservations(point.id);
        e.int32(point.id);
        for (int i = 0; i < 3; ++i) e.float64(point.position[i]);
        e.int32(static_cast<std::int32_t>(descriptors.size()));
        for (const DescriptorObservationView view : descriptors) {
            const DescriptorObservation& o = view.observation();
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

void writeCameras(const Map& map, Encoder& e) {
    e.int32(static_cast<std::int32_t>(map.cameraCount()));
    for (const Camera& camera : map.cameras()) {
        if (camera.id >= kLargeCameraIdWarning && camera.id < kLoadedCameraIdOffset) {
            util::warn("Large camera ID detected. This is likely break in map load");
        }
        e.int32(camera.id);
        e.pose(camera.pose);
        const int count = camera.model->parameterCount();
        e.int32(camera.model->type());
        e.int32(count);
        for (int i = 0; i < count; ++i) e.float64(camera.model->parameters()[i]);
    }
}

void writeAbsolutePose(const AbsolutePoseSample& s, Encoder& e) {
    e.float64(s.time);
    for (int i = 0; i < 3; ++i) e.float64(s.position[i]);
    for (int i = 0; i < 9; ++i) e.float64(s.positionCovariance.data()[i]);
    e.flag(s.hasOrientation);
    for (int i = 0; i < 4; ++i) e.float64(s.orientation.coeffs()[i]);
    for (int i = 0; i < 9; ++i) e.float64(s.orientationCovariance.data()[i]);
}

void writeCloud(const KeyFrame& keyFrame, bool withPointClouds, Encoder& e) {
    if (!withPointClouds || !hasCloud(keyFrame)) {
        for (int i = 0; i < 3; ++i) e.int32(0);
        return;
    }
    const util::PointCloud& cloud = *keyFrame.pointCloud;
    const auto count = static_cast<std::int32_t>(cloud.points.size());
    e.int32(count);
    for (const Eigen::Vector3f& p : cloud.points) {
        for (int i = 0; i < 3; ++i) e.float32(p[i]);
    }
    e.int32(cloud.normals.empty() ? 0 : count);
    for (const Eigen::Vector3f& n : cloud.normals) {
        for (int i = 0; i < 3; ++i) e.float32(n[i]);
    }
    const bool colours = !cloud.colors.empty();
    e.int32(colours ? count : 0);
    for (std::size_t i = 0; colours && i < cloud.points.size(); ++i) {
        std::uint8_t rgb[3];
        cloud.colors.getRgb(i, rgb);
        e.bytes(rgb, 3);
    }
}

void writeKeyFrame(const Map& map, const KeyFrame& keyFrame, bool withPointClouds, Encoder& e) {
    const int id = keyFrame.id;
    e.int32(id);
    e.float64(keyFrame.time);
    e.pose(keyFrame.mapPose);
    e.pose(keyFrame.odometryPose);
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

    const std::vector<int>& observed = map.observedMapPoints(id);
    e.int32(static_cast<std::int32_t>(observed.size()));
    for (const int mapPointId : observed) {
        const MapPointObservation& o = map.observation(id, mapPointId);
        e.float32(o.depth);
        e.flag(o.flag);
        e.int32(mapPointId);
        e.int32(static_cast<std::int32_t>(o.pixels.size()));
        for (const PixelObservation& pixel : o.pixels) {
            e.int32(pixel.cameraId);
            e.float32(pixel.x);
            e.float32(pixel.y);
        }
    }

    const auto edges = map.loopClosureEdgesOf(id);
    e.int32(static_cast<std::int32_t>(edges.size()));
    for (const LoopClosureEdge& edge : edges) {
        e.int32(edge.from);
        e.int32(edge.to);
        e.pose(edge.relativePose);
        e.noise(edge.noise);
    }

    writeCloud(keyFrame, withPointClouds, e);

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
// failed; reads after a failure return zeros.
class Decoder {
public:
    explicit Decoder(std::istream& in) : in_(in) {
        std::streambuf* buffer = in.rdbuf();
        if (!in.good() || !buffer) {
            failed_ = true;
            return;
        }
        const auto position = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
        const auto end = buffer->pubseekoff(0, std::ios::end, std::ios::in);
        if (position != std::streampos(-1) && end != std::streampos(-1) && end >= position) {
            buffer->pubseekpos(position, std::ios::in);
            remaining_ = static_cast<std::uint64_t>(end - position);
            lengthKnown_ = true;
        } else if (position != std::streampos(-1)) {
            buffer->pubseekpos(position, std::ios::in);
        }
    }

    bool ok() const { return !failed_; }
    void fail() {
        failed_ = true;
        in_.setstate(std::ios::failbit);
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
    util::SE3 pose() {
        Eigen::Matrix4d m;
        for (int i = 0; i < 16; ++i) m.data()[i] = float64();
        return util::SE3(m.topRightCorner<3, 1>(), readRotation(m));
    }
    PoseNoise noise() {
        PoseNoise n;
        for (float& v : n) v = float32();
        return n;
    }
    Eigen::Vector3f vector3f() {
        Eigen::Vector3f v;
        for (int i = 0; i < 3; ++i) v[i] = float32();
        return v;
    }

    // Reads a count of records of at least recordBytes each. False (stream
    // failed) for a negative count or one the data left cannot hold.
    bool count(std::int32_t& n, std::uint64_t recordBytes) {
        n = int32();
        return fits(n, recordBytes);
    }
    // The same for a count already read.
    bool fits(std::int32_t n, std::uint64_t recordBytes) {
        if (failed_) return false;
        if (n < 0 || (lengthKnown_ && static_cast<std::uint64_t>(n) * recordBytes > remaining_)) {
            fail();
            return false;
        }
        return true;
    }
    // How many of n announced records storage may be reserved for.
    std::size_t reservable(std::int32_t n) const { return lengthKnown_ ? static_cast<std::size_t>(n) : 0; }

    // Appends n bytes to out, block by block, so that an unknown-length
    // stream cannot make it allocate beyond the data.
    bool append(std::vector<std::uint8_t>& out, std::uint64_t n) {
        if (lengthKnown_ && n > remaining_) {
            fail();
            return false;
        }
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
    std::uint32_t raw32() {
        std::uint8_t b[4] = {0};
        read(b, 4);
        return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
            static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }
    void read(std::uint8_t* data, std::size_t n) {
        if (failed_) return;
        const std::streamsize got = in_.rdbuf()->sgetn(reinterpret_cast<char*>(data), static_cast<std::streamsize>(n));
        if (got != static_cast<std::streamsize>(n)) {
            std::memset(data, 0, n);
            in_.setstate(std::ios::eofbit);
            fail();
            return;
        }
        if (lengthKnown_) remaining_ -= n;
    }

    std::istream& in_;
    bool failed_ = false;
    bool lengthKnown_ = false;
    std::uint64_t remaining_ = 0;
};

// Refuses a record the writer would not write (a map holding it could not
// be saved again): a warning names it and the read fails.
template <typename... Args>
bool refuse(Decoder& d, const char* format, Args... args) {
    util::warnf(format, args...);
    d.fail();
    return false;
}

void readVersion(Decoder& d, bool skipVersionCheck) {
    std::int32_t length = 0;
    if (!d.count(length, 4)) return;
    std::string version;
    version.reserve(d.reservable(length));
    for (std::int32_t i = 0; i < length && d.ok(); ++i) version.push_back(static_cast<char>(d.int32() & 0xff));
    if (d.ok() && !skipVersionCheck && version != kMapFileVersion) {
        util::throwError(
            "Binary map version (%s) must be the same as the SDK version (%s)", version.c_str(), kMapFileVersion);
    }
}

// Descriptor table: index -> offset into one byte block.
struct DescriptorTable {
    std::uint64_t descriptorBytes = 0;
    std::vector<std::uint8_t> bytes;
    absl::flat_hash_map<std::int32_t, std::uint64_t> offsets;
};

bool readDescriptorTable(Decoder& d, DescriptorTable& table) {
    const std::int32_t descriptorBytes = d.int32();
    if (!d.ok()) return false;
    if (descriptorBytes < 0) {
        d.fail();
        return false;
    }
    table.descriptorBytes = static_cast<std::uint64_t>(descriptorBytes);
    std::int32_t count = 0;
    if (!d.count(count, 4 + table.descriptorBytes)) return false;
    table.offsets.reserve(d.reservable(count));
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t index = d.int32();
        const std::uint64_t offset = table.bytes.size();
        if (!d.append(table.bytes, table.descriptorBytes)) return false;
        if (!table.offsets.emplace(index, offset).second) util::throwCheckFailure(DUPLICATE_DESCRIPTOR_INDEX);
    }
    return d.ok();
}

bool readMapPoints(Map& map, Decoder& d, const DescriptorTable& table) {
    std::int32_t count = 0;
    if (!d.count(count, kMapPointBytes)) return false;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t id = d.int32();
        if (!d.ok()) return false;
        if (id == 0) return refuse(d, "map file: map point id 0 (ids start at 1)");
        if (map.hasMapPoint(id)) util::throwCheckFailure(DUPLICATE_MAP_POINT);
        MapPoint& point = map.createMapPoint(id);
        for (int k = 0; k < 3; ++k) point.position[k] = d.float64();
        std::int32_t descriptors = 0;
        if (!d.count(descriptors, kDescriptorObservationBytes)) return false;
        map.clearDescriptors(id);
        for (std::int32_t k = 0; k < descriptors; ++k) {
            const std::int32_t index = d.int32();
            if (!d.ok()) return false;
            if (index == 0) util::throwCheckFailure(DESCRIPTOR_INDEX_ZERO);
            DescriptorObservation values;
            values.directionX = d.float32();
            values.directionY = d.float32();
            values.directionZ = d.float32();
            values.logDistance = d.float32();
            values.scale = 0;
            const auto entry = table.offsets.find(index);
            if (!d.ok() || entry == table.offsets.end()) {
                d.fail();
                return false;
            }
            map.addDescriptor(id, values, table.bytes.data() + entry->second, table.descriptorBytes);
        }
        if (!d.ok()) return false;
    }
    return true;
}

bool readCameras(Map& map, Decoder& d) {
    std::int32_t count = 0;
    if (!d.count(count, kCameraBytes)) return false;
    for (std::int32_t i = 0; i < count; ++i) {
        const int id = shiftedCameraId(d.int32());
        const util::SE3 pose = d.pose();
        const std::int32_t type = d.int32();
        const std::int32_t parameterCount = d.int32();
        if (!d.ok()) return false;
        if (parameterCount < 0 || parameterCount > kMaxParameterCount) util::throwCheckFailure(PARAMETER_COUNT);
        double parameters[kMaxParameterCount];
        for (std::int32_t k = 0; k < parameterCount; ++k) parameters[k] = d.float64();
        if (!d.ok()) return false;
        Camera& camera = map.cameraOrCreate(id);
        camera.pose = pose;
        camera.model = Camera::Model::build(type, parameters, parameterCount);
    }
    return true;
}

bool readObservations(Map& map, int keyFrameId, Decoder& d) {
    std::int32_t count = 0;
    if (!d.count(count, kObservationBytes)) return false;
    for (std::int32_t i = 0; i < count; ++i) {
        MapPointObservation observation;
        observation.depth = d.float32();
        observation.flag = d.flag();
        observation.mapPointId = d.int32();
        const std::int32_t pixels = d.int32();
        if (!d.ok()) return false;
        if (pixels < 1) util::throwCheckFailure(PIXEL_COUNT);
        if (!d.fits(pixels, kPixelBytes)) return false;
        observation.pixels.reserve(d.reservable(pixels));
        for (std::int32_t k = 0; k < pixels && d.ok(); ++k) {
            PixelObservation pixel;
            pixel.cameraId = shiftedCameraId(d.int32());
            pixel.x = d.float32();
            pixel.y = d.float32();
            observation.pixels.push_back(pixel);
        }
        if (!d.ok()) return false;
        // An observation of map point 0 is dropped.
        if (observation.mapPointId == 0) continue;
        if (!map.hasMapPoint(observation.mapPointId)) {
            return refuse(d, "map file: key frame %d observes map point %d, which the file does not hold", keyFrameId,
                observation.mapPointId);
        }
        map.addObservation(keyFrameId, observation.mapPointId) = observation;
    }
    return true;
}

bool readEdges(Map& map, int keyFrameId, Decoder& d) {
    std::int32_t count = 0;
    if (!d.count(count, kEdgeBytes)) return false;
    for (std::int32_t i = 0; i < count; ++i) {
        const int from = d.int32();
        const int to = d.int32();
        const util::SE3 pose = d.pose();
        const PoseNoise noise = d.noise();
        if (!d.ok()) return false;
        // Key frame k lists the edges leaving k.
        if (from != keyFrameId) {
            return refuse(d, "map file: key frame %d lists a loop-closure edge from key frame %d", keyFrameId, from);
        }
        LoopClosureEdge& edge = map.addLoopClosureEdge(from, to);
        edge.relativePose = pose;
        edge.noise = noise;
        edge.weight = 1.0;
    }
    return true;
}

bool readCloud(KeyFrame& keyFrame, Decoder& d) {
    std::int32_t points = 0;
    if (!d.count(points, kVectorBytes)) return false;
    std::shared_ptr<util::PointCloud> cloud;
    if (points >= 1) {
        cloud = std::make_shared<util::PointCloud>();
        cloud->points.reserve(d.reservable(points));
        for (std::int32_t i = 0; i < points && d.ok(); ++i) cloud->points.push_back(d.vector3f());
    }
    std::int32_t normals = 0;
    if (!d.count(normals, kVectorBytes)) return false;
    if (normals > 0) {
        if (normals != points) util::throwCheckFailure(CLOUD_COUNT);
        cloud->normals.reserve(d.reservable(normals));
        for (std::int32_t i = 0; i < normals && d.ok(); ++i) cloud->normals.push_back(d.vector3f());
    }
    std::int32_t colours = 0;
    if (!d.count(colours, kColourBytes)) return false;
    if (colours > 0) {
        if (colours != points) util::throwCheckFailure(CLOUD_COUNT);
        cloud->colors.bytes.reserve(3 * d.reservable(colours));
        for (std::int32_t i = 0; i < colours && d.ok(); ++i) {
            const std::uint8_t rgb[3] = {d.byte(), d.byte(), d.byte()};
            cloud->colors.addRgb(rgb);
        }
    }
    if (!d.ok()) return false;
    keyFrame.pointCloud = std::move(cloud);
    return true;
}

AbsolutePoseSample readAbsolutePose(Decoder& d) {
    AbsolutePoseSample s;
    s.time = d.float64();
    for (int i = 0; i < 3; ++i) s.position[i] = d.float64();
    for (int i = 0; i < 9; ++i) s.positionCovariance.data()[i] = d.float64();
    s.hasOrientation = d.flag();
    for (int i = 0; i < 4; ++i) s.orientation.coeffs()[i] = d.float64();
    for (int i = 0; i < 9; ++i) s.orientationCovariance.data()[i] = d.float64();
    return s;
}

void readConstraints(Map& map, int id, Decoder& d) {
    if (d.flag()) {
        const AbsolutePoseSample sample = readAbsolutePose(d);
        if (d.ok()) map.addConstraint(id) = KeyFrameConstraint::makeAbsolutePose(sample);
    }
    // File order: pose prior, flagged IMU-state prior, IMU-state prior.
    const bool posePrior = d.flag();
    const bool flaggedImuStatePrior = d.flag();
    const bool imuStatePrior = d.flag();
    if (!d.ok()) return;
    if (posePrior) map.addConstraint(id) = KeyFrameConstraint::makePosePrior();
    if (flaggedImuStatePrior) map.addConstraint(id) = KeyFrameConstraint::makeFlaggedImuStatePrior();
    if (imuStatePrior) map.addConstraint(id) = KeyFrameConstraint::makeImuStatePrior();
}

bool readKeyFrame(Map& map, Decoder& d) {
    const int id = d.int32();
    if (!d.ok()) return false;
    if (id == 0) util::throwCheckFailure(KEY_FRAME_ID_ZERO);
    // Ids are unique in a file.
    if (map.findKeyFrame(id, false)) {
        d.fail();
        return false;
    }
    KeyFrame& keyFrame = map.createKeyFrame(id);
    keyFrame.time = d.float64();
    keyFrame.mapPose = d.pose();
    keyFrame.odometryPose = d.pose();
    const int previousId = d.int32();
    if (!d.ok()) return false;
    if (previousId != 0) {
        // Key frames come in ascending id order: the previous one was read.
        if (previousId >= id || !map.findKeyFrame(previousId, false)) {
            return refuse(
                d, "map file: the previous key frame %d of key frame %d is not an earlier key frame", previousId, id);
        }
        map.linkToPreviousKeyFrame(id, previousId);
    }
    if (d.int32() == 1) {
        const util::SE3 pose = d.pose();
        const PoseNoise noise = d.noise();
        if (!d.ok() || previousId == 0) {
            d.fail();
            return false;
        }
        map.odometryLinkOrCreate(previousId, id) = KeyFrameLink::makeRelativePose(pose, noise);
    }
    if (!readObservations(map, id, d)) return false;
    if (!readEdges(map, id, d)) return false;
    if (!readCloud(keyFrame, d)) return false;
    readConstraints(map, id, d);
    return d.ok();
}

}  // namespace

bool writeMapBinary(const Map& map, std::ostream& out, bool withPointClouds) {
    checkWritable(map, withPointClouds);
    Encoder e(out);
    writeVersion(e);
    if (!writeDescriptorTable(map, e)) return false;
    if (!writeMapPoints(map, e)) return false;
    writeCameras(map, e);
    e.int32(static_cast<std::int32_t>(map.keyFrameCount()));
    for (const KeyFrame& keyFrame : map.keyFrames()) {
        writeKeyFrame(map, keyFrame, withPointClouds, e);
        if (!e.good()) return false;
    }
    return e.finish();
}

bool readMapBinary(Map& map, std::istream& in, bool skipVersionCheck) {
    map.clear();
    Decoder d(in);
    readVersion(d, skipVersionCheck);
    DescriptorTable table;
    if (!readDescriptorTable(d, table)) return false;
    if (!readMapPoints(map, d, table)) return false;
    if (!readCameras(map, d)) return false;
    std::int32_t keyFrames = 0;
    if (!d.count(keyFrames, kKeyFrameBytes)) return false;
    for (std::int32_t i = 0; i < keyFrames; ++i) {
        if (!readKeyFrame(map, d)) return false;
    }
    return d.ok();
}

void loadMap(Map& map, const std::string& path, bool skipVersionCheck) {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) util::throwError("failed to open %s for reading", path.c_str());
    if (!readMapBinary(map, file, skipVersionCheck)) util::throwError("failed to read map from %s", path.c_str());
}

}  // namespace slam
