// The binary map file: golden bytes of the empty map and of a small map
// written from the file layout by an independent encoder; round trips, and
// the same bytes from saving a loaded map; the camera id shift and the
// version check; writer refusals and the reader's refusals of the same; and
// truncated, corrupt and huge-count files, which must fail cleanly without
// allocating beyond the file's size.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "common/error_text.hpp"
#include "common/temp_folder.hpp"
#include "slam/map/allocation_probe.hpp"
#include "slam/map/binary_map_file.hpp"
#include "slam/map/map_fixtures.hpp"

namespace {

// Little-endian bytes appended field by field, with named offsets.
class Bytes {
public:
    // Appends the value's two's-complement bits lowest byte first, so -1 becomes ff ff ff ff and
    // 258 becomes 02 01 00 00. The cast to uint32 keeps the right shift defined for negative
    // values. A given name records the offset of the field's first byte before anything is
    // appended.
    Bytes& i32(std::int32_t v, const char* name = nullptr) {
        mark(name);
        for (int i = 0; i < 4; ++i)
            data.push_back(static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xff));
        return *this;
    }
    // Copies the float's bits into an integer without converting them, then reuses i32's byte
    // order; 1.0f, for example, has bits 0x3f800000 and is written as 00 00 80 3f.
    Bytes& f32(float v, const char* name = nullptr) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return i32(static_cast<std::int32_t>(bits), name);
    }
    // Same as f32 but eight bytes long, so it cannot go through i32; the name marks the first of
    // the eight bytes.
    Bytes& f64(double v, const char* name = nullptr) {
        mark(name);
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        for (int i = 0; i < 8; ++i) data.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
        return *this;
    }
    // A single byte, used for the file's flags and for colour channels.
    Bytes& u8(std::uint8_t v, const char* name = nullptr) {
        mark(name);
        data.push_back(static_cast<char>(v));
        return *this;
    }
    // Column-major 4 x 4 of a pose with rotation diag(1, sy, sy) (sy = 1 the
    // identity, -1 half a turn about x) and translation t.
    Bytes& pose(double sy, double tx, double ty, double tz, const char* name = nullptr) {
        // Sixteen float64s (128 bytes) in column order: the translation is elements 12 to 14 and
        // element 15 is 1. The name marks element 0, the rotation's (0, 0) entry, which the
        // corruption test overwrites to make a pose that is not rigid.
        mark(name);
        const double m[16] = {1, 0, 0, 0, 0, sy, 0, 0, 0, 0, sy, 0, tx, ty, tz, 1};
        for (double v : m) f64(v);
        return *this;
    }
    // Eighteen float32s counting up from start (start, start + 1, ..., start + 17), 72 bytes in
    // all; GoldenBytes passes only if this equals what the writer produces for
    // maptest::noise(start).
    Bytes& noise(float start) {
        for (int i = 0; i < 18; ++i) f32(start + static_cast<float>(i));
        return *this;
    }
    // A length, then one int32 per character rather than one byte, so "1.53.1" takes 4 + 6 * 4 =
    // 28 bytes, and the first character's low byte sits at offset 4.
    Bytes& version(const std::string& v) {
        i32(static_cast<std::int32_t>(v.size()), "version length");
        for (char c : v) i32(c);
        return *this;
    }

    // data holds the encoded file so far; at maps a field's name to the offset of its first byte.
    // Tests look offsets up with at.at(), which throws on a name never marked, so a typo fails the
    // test instead of spoiling byte 0.
    std::string data;
    std::map<std::string, std::size_t> at;

private:
    // Only named fields get an entry; reusing a name keeps the later offset.
    void mark(const char* name) {
        if (name) at[name] = data.size();
    }
};

// Eigen's quaternion constructor takes (w, x, y, z), so (0, 1, 0, 0) is a half turn about x,
// rotation diag(1, -1, -1): the pose Bytes::pose encodes with sy = -1.
util::SE3 halfTurnAboutX(double tx) { return util::SE3(Eigen::Vector3d(tx, 0, 0), Eigen::Quaterniond(0, 1, 0, 0)); }

// Two map points (three 4-byte descriptors), cameras 0 (pinhole) and
// 1000002 (BAL), key frames 1 and 2 with a link, observations, an edge, a
// cloud on 1 and constraints on both.
std::unique_ptr<slam::Map> goldenMap() {
    auto map = slam::Map::build();
    // Adds a 4-byte descriptor first, first + 1, first + 2, first + 3 with the given direction and
    // log distance. Scale 2 has no field in goldenBytes, which is why a loaded map's scale comes
    // back 0.
    const auto descriptor = [&map](int point, std::uint8_t first, float dx, float dy, float dz, float logDistance) {
        const std::uint8_t bytes[4] = {
            first, std::uint8_t(first + 1), std::uint8_t(first + 2), std::uint8_t(first + 3)};
        slam::DescriptorObservation values;
        values.directionX = dx;
        values.directionY = dy;
        values.directionZ = dz;
        values.scale = 2;
        values.logDistance = logDistance;
        map->addDescriptor(point, values, bytes, 4);
    };
    // Point 7 gets two descriptors (bytes starting at 1 and at 5) and point 9 one (starting at 9);
    // goldenBytes gives them table indices 1, 2 and 3 in that order.
    map->createMapPoint(7).position = Eigen::Vector3d(1, 2, 3);
    map->createMapPoint(9).position = Eigen::Vector3d(-1, 0.5, 4);
    descriptor(7, 1, 0.6f, 0, 0.8f, 1.5f);
    descriptor(7, 5, 0, 1, 0, -1);
    descriptor(9, 9, 0, 0, 1, 0.25f);
    // Model type 1 takes four parameters and type 2 three; the camera record stores the count
    // before the values.
    const double pinhole[4] = {400, 410, 320, 240}, bal[3] = {500, 0.01, -0.002};
    slam::Camera& c0 = map->cameraOrCreate(0);
    c0.pose.translation = Eigen::Vector3d(0.1, 0, 0);
    c0.model = slam::Camera::Model::build(1, pinhole, 4);
    // Id 1000002 is at or above 1000000, a range that RoundTrip and
    // LargeCameraIdWarnsAndLoadsShifted show is kept on loading, while ids below it are raised by
    // 1000000.
    slam::Camera& c1 = map->cameraOrCreate(1000002);
    c1.pose = halfTurnAboutX(0);
    c1.model = slam::Camera::Model::build(2, bal, 3);

    // Key frame 1 has no previous key frame, one observation (depth 2.5, flag set), a one-point
    // cloud with a normal and a colour, and an absolute-pose constraint.
    slam::KeyFrame& k1 = map->createKeyFrame(1);
    k1.time = 10.5;
    k1.mapPose.translation = Eigen::Vector3d(1, 0, 0);
    maptest::addObservation(*map, 1, 7, {{0, 100.5f, 200.25f}}, 2.5f, true);
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->points = {Eigen::Vector3f(1, 2, 3)};
    cloud->normals = {Eigen::Vector3f(0, 0, 1)};
    const std::uint8_t red[3] = {255, 0, 0};
    cloud->colors.addRgb(red);
    k1.pointCloud = cloud;
    // The 209 absolute-pose bytes in goldenBytes (time, position, covariance, orientation flag,
    // orientation, its covariance) must equal what this sample holds.
    const slam::AbsolutePoseSample sample = maptest::absolutePoseSample(10.5);
    map->addConstraint(1) = slam::KeyFrameConstraint::makeAbsolutePose(sample);

    // Key frame 2 has a half-turn map pose 2 m along x, key frame 1 as previous with a
    // relative-pose link, two observations, a loop-closure edge to key frame 1 and two priors.
    slam::KeyFrame& k2 = map->createKeyFrame(2);
    k2.time = 11;
    k2.mapPose = halfTurnAboutX(2);
    map->linkToPreviousKeyFrame(2, 1);
    map->odometryLinkOrCreate(1, 2) = slam::KeyFrameLink::makeRelativePose(
        util::SE3(Eigen::Vector3d(-1, 0, 0), Eigen::Quaterniond::Identity()), maptest::noise(0));
    // Point 9 is seen by both cameras; no depth is given here, and goldenBytes writes -1 for it,
    // the value the reader treats as no depth.
    maptest::addObservation(*map, 2, 9, {{0, 50, 60}, {1000002, 55, 61}});
    maptest::addObservation(*map, 2, 7, {{0, 1, 2}}, 4, false);
    slam::LoopClosureEdge& edge = map->addLoopClosureEdge(2, 1);
    edge.relativePose = util::SE3();
    edge.noise = maptest::noise(2);
    // The weight has no field in goldenBytes: only the from and to ids, the pose and the noise of
    // an edge are encoded.
    edge.weight = 0.5;
    map->addConstraint(2) = slam::KeyFrameConstraint::makeImuStatePrior();
    map->addConstraint(2) = slam::KeyFrameConstraint::makePosePrior();
    return map;
}

// goldenMap() encoded from the file layout.
Bytes goldenBytes(bool withPointClouds) {
    // Field order: version, descriptor table, map points, cameras, key frames, each section led by
    // an int32 count. Names mark the fields other tests overwrite.
    Bytes b;
    b.version("1.53.1");
    b.i32(4, "descriptor bytes").i32(3, "descriptor entries");
    // Each descriptor-table entry is an int32 index (starting at 1) followed by descriptor-bytes
    // raw bytes, 4 here.
    b.i32(1, "first descriptor index").data += std::string("\x01\x02\x03\x04", 4);
    b.i32(2).data += std::string("\x05\x06\x07\x08", 4);
    b.i32(3).data += std::string("\x09\x0a\x0b\x0c", 4);

    b.i32(2, "map points");
    // Map point record: id, three float64 coordinates, descriptor count, then per descriptor its
    // table index and four float32s (direction x, y, z and log distance).
    b.i32(7, "first map point").f64(1, "position of 7").f64(2).f64(3).i32(2, "descriptors of 7");
    b.i32(1, "descriptor index of 7").f32(0.6f).f32(0).f32(0.8f).f32(1.5f, "log distance of 7");
    b.i32(2).f32(0).f32(1).f32(0).f32(-1);
    b.i32(9).f64(-1).f64(0.5).f64(4).i32(1).i32(3).f32(0).f32(0).f32(1).f32(0.25f);

    b.i32(2, "cameras");
    // Camera record: id, 128-byte pose, model type, parameter count, then the parameters as
    // float64s.
    b.i32(0, "camera 0").pose(1, 0.1, 0, 0, "camera 0 pose").i32(1, "camera 0 type").i32(4, "camera 0 parameters");
    b.f64(400, "camera 0 focal length");
    for (double v : {410, 320, 240}) b.f64(v);
    b.i32(1000002).pose(-1, 0, 0, 0).i32(2).i32(3);
    for (double v : {500.0, 0.01, -0.002}) b.f64(v);

    b.i32(2, "key frames");
    // Key frame record: id, time, map pose, odometry pose (identity here), previous id (0 for
    // none) and an int32 link flag, which is 0 for key frame 1.
    b.i32(1, "key frame 1").f64(10.5, "time of 1").pose(1, 1, 0, 0, "map pose of 1").pose(1, 0, 0, 0);
    b.i32(0, "previous of 1").i32(0);
    // Observation record: float32 depth, flag byte, map point id, pixel count, then per pixel the
    // camera id and float32 x and y.
    b.i32(1, "observations of 1").f32(2.5f, "depth in 1").u8(1).i32(7, "observed point of 1").i32(1, "pixels of 1");
    b.i32(0, "camera of pixel in 1").f32(100.5f, "pixel x in 1").f32(200.25f);
    b.i32(0, "edges of 1");
    if (withPointClouds) {
        b.i32(1, "points of 1").f32(1, "cloud point of 1").f32(2).f32(3);
        b.i32(1, "normals of 1").f32(0).f32(0).f32(1);
        b.i32(1, "colours of 1").u8(255).u8(0).u8(0);
    } else {
        // Without clouds each key frame carries three zero counts, the same bytes as an empty
        // cloud.
        b.i32(0, "points of 1").i32(0).i32(0);
    }
    // Absolute-pose flag, then 209 bytes: time (8), position (24), 3 x 3 covariance (72),
    // orientation flag (1), four orientation values (32) and a 3 x 3 covariance (72).
    b.u8(1, "absolute pose flag of 1").f64(10.5).f64(1, "absolute position of 1").f64(2).f64(3);
    for (double v : {0.25, 0.0, 0.0, 0.125, 0.25, 0.0, 0.0, 0.0, 0.25}) b.f64(v);
    b.u8(1);
    for (int i = 0; i < 4; ++i) b.f64(0.5);
    for (double v : {0.01, 0.0, 0.0, 0.0, 0.01, 0.0, 0.0, 0.0, 0.01}) b.f64(v);
    // The three flag bytes after the absolute pose are all zero here: key frame 1 has no other
    // constraint.
    b.u8(0).u8(0).u8(0);

    b.i32(2, "key frame 2").f64(11).pose(-1, 2, 0, 0).pose(1, 0, 0, 0).i32(1, "previous of 2");
    // Link flag 1 is followed by the relative pose (1 m back along x) and its 18 noise values.
    b.i32(1, "link flag of 2").pose(1, -1, 0, 0).noise(0);
    b.i32(2, "observations of 2");
    // Key frame 2's observations come out with point 9 before point 7, as the writer emits them
    // for this map.
    b.f32(-1).u8(0).i32(9).i32(2, "pixels of 2").i32(0).f32(50).f32(60).i32(1000002, "second camera of 9 in 2");
    b.f32(55).f32(61);
    b.f32(4).u8(0).i32(7).i32(1).i32(0).f32(1).f32(2);
    // Edge entry: count 1, then from id 2, to id 1, the identity pose and noise(2); the from id
    // sits 4 bytes past "edges of 2".
    b.i32(1, "edges of 2").i32(2).i32(1).pose(1, 0, 0, 0, "edge pose of 2").noise(2);
    b.i32(0, "points of 2").i32(0, "normals of 2").i32(0, "colours of 2");
    // Key frame 2's priors set two of the three flag bytes that follow its absolute-pose flag.
    b.u8(0, "absolute pose flag of 2").u8(1).u8(0).u8(1);
    return b;
}

// A refused write fails the calling test through EXPECT_TRUE yet still returns whatever reached
// the stream, so the comparison that follows also reports.
std::string written(const slam::Map& map, bool withPointClouds) {
    std::ostringstream out;
    EXPECT_TRUE(slam::writeMapBinary(map, out, withPointClouds));
    return out.str();
}

// Reads the bytes into a new map; the result and what was thrown, if any.
struct ReadResult {
    // ok is what readMapBinary returned; error is the message of anything thrown, or empty;
    // refusal is the reason the reader gives when it returns false.
    bool ok = false;
    std::string error;
    std::string refusal;
    // Each read gets a new empty map, so nothing from an earlier read leaks in.
    std::unique_ptr<slam::Map> map = slam::Map::build();
};

ReadResult readBytes(const std::string& bytes, bool skipVersionCheck = false) {
    ReadResult r;
    std::istringstream in(bytes);
    // errorText runs the call and returns the thrown message or "<no error>"; mapping that
    // sentinel to an empty string lets tests compare error with "".
    r.error = test::errorText([&] { r.ok = slam::readMapBinary(*r.map, in, skipVersionCheck, &r.refusal); });
    if (r.error == "<no error>") r.error.clear();
    return r;
}

// Replaces the bytes at `offset` by those of `value`.
template <typename T>
void overwrite(std::string& bytes, std::size_t offset, T value) {
    // Replaces sizeof(T) bytes at offset: 4 for an int32 or float, 8 for a double, so a float64
    // written over a pose changes only that matrix entry.
    std::memcpy(&bytes[offset], &value, sizeof(T));
}

std::string hexDiff(const std::string& a, const std::string& b) {
    // Finds the first index where the strings differ; when one string is a prefix of the other,
    // that index is the shorter string's size.
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    std::ostringstream out;
    out << "sizes " << a.size() << " and " << b.size() << ", first difference at byte " << i;
    return out.str();
}

TEST(SlamMapFile, EmptyMapIs48Bytes) {
    const auto map = slam::Map::build();
    Bytes expected;
    // 28 bytes of version plus five zero int32 counts (descriptor size, descriptor entries, map
    // points, cameras, key frames): 28 + 20 = 48.
    expected.version("1.53.1").i32(0).i32(0).i32(0).i32(0).i32(0);
    ASSERT_EQ(expected.data.size(), 48u);
    EXPECT_EQ(written(*map, true), expected.data);
    const ReadResult back = readBytes(expected.data);
    EXPECT_TRUE(back.ok);
    EXPECT_EQ(back.map->keyFrameCount() + back.map->mapPointCount() + back.map->cameraCount(), 0u);
}

TEST(SlamMapFile, GoldenBytes) {
    const auto map = goldenMap();
    // Both encodings are checked, since the clouds flag changes only the cloud counts and their
    // contents.
    for (const bool clouds : {true, false}) {
        const std::string actual = written(*map, clouds);
        const std::string expected = goldenBytes(clouds).data;
        EXPECT_EQ(actual, expected) << "clouds " << clouds << ": " << hexDiff(actual, expected);
    }
}

// Loading gives the stored content back, with camera ids moved up and the
// descriptor scale 0; saving the loaded map again gives the same bytes.
TEST(SlamMapFile, RoundTrip) {
    // fileMap, not goldenMap: it has 32-byte descriptors, cameras 0 and 1000001, three key frames,
    // and a cloud on key frame 2 only.
    const auto source = maptest::fileMap();
    const std::string first = written(*source, true);
    const ReadResult loaded = readBytes(first);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    const slam::Map& map = *loaded.map;

    ASSERT_EQ(map.mapPointCount(), 2u);
    for (const slam::MapPoint& p : source->mapPoints()) {
        EXPECT_EQ(map.mapPoint(p.id).position, p.position);
        std::vector<slam::DescriptorObservationView> expected, actual;
        for (const auto v : source->descriptorObservations(p.id)) expected.push_back(v);
        for (const auto v : map.descriptorObservations(p.id)) actual.push_back(v);
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t i = 0; i < actual.size(); ++i) {
            EXPECT_EQ(std::memcmp(actual[i].descriptor(), expected[i].descriptor(), 32), 0);
            EXPECT_EQ(actual[i].observation().directionX, expected[i].observation().directionX);
            EXPECT_EQ(actual[i].observation().directionZ, expected[i].observation().directionZ);
            EXPECT_EQ(actual[i].observation().logDistance, expected[i].observation().logDistance);
            // The file has no scale field, so every loaded descriptor has scale 0 whatever the
            // source held.
            EXPECT_EQ(actual[i].observation().scale, 0.0f);
        }
    }
    EXPECT_EQ(map.descriptorBytes(), 32u);

    // Camera 0 moves to 1000000; 1000001 stays.
    ASSERT_EQ(map.cameraCount(), 2u);
    EXPECT_FALSE(map.hasCamera(0));
    const slam::Camera& moved = map.camera(1000000);
    EXPECT_EQ(moved.model->type(), 1);
    EXPECT_EQ(moved.model->parameters()[3], 240);
    EXPECT_TRUE(moved.pose.translation.isApprox(source->camera(0).pose.translation));
    EXPECT_EQ(map.camera(1000001).model->type(), 2);

    ASSERT_EQ(map.keyFrameCount(), 3u);
    for (const slam::KeyFrame& k : source->keyFrames()) {
        const slam::KeyFrame& l = map.keyFrame(k.id, false);
        EXPECT_EQ(l.time, k.time);
        // frameIndex is not in the file, so it loads as 0.
        EXPECT_EQ(l.frameIndex, 0) << "not stored";
        EXPECT_TRUE(l.mapPose.translation.isApprox(k.mapPose.translation, 1e-15));
        EXPECT_TRUE(l.mapPose.rotationMatrix().isApprox(k.mapPose.rotationMatrix(), 1e-13));
        EXPECT_TRUE(l.odometryPose.rotationMatrix().isApprox(k.odometryPose.rotationMatrix(), 1e-13));
        EXPECT_EQ(l.previous ? l.previous->id : 0, k.previous ? k.previous->id : 0);
        // The loaded previous pointer must point at the loaded map's own key frame, not merely
        // carry the same id.
        EXPECT_EQ(l.previous, k.previous ? &map.keyFrame(k.previous->id, false) : nullptr);
        EXPECT_EQ(map.observedMapPoints(k.id), source->observedMapPoints(k.id));
        for (const int p : map.observedMapPoints(k.id)) {
            const slam::MapPointObservation& a = map.observation(k.id, p);
            const slam::MapPointObservation& b = source->observation(k.id, p);
            EXPECT_EQ(a.depth, b.depth);
            EXPECT_EQ(a.flag, b.flag);
            ASSERT_EQ(a.pixels.size(), b.pixels.size());
            for (std::size_t i = 0; i < a.pixels.size(); ++i) {
                // Pixel camera ids follow the camera shift: 0 becomes 1000000, other ids stay as
                // they were.
                EXPECT_EQ(a.pixels[i].cameraId, b.pixels[i].cameraId == 0 ? 1000000 : b.pixels[i].cameraId);
                EXPECT_EQ(a.pixels[i].x, b.pixels[i].x);
                EXPECT_EQ(a.pixels[i].y, b.pixels[i].y);
            }
        }
    }
    EXPECT_TRUE(map.hasOdometryLink(1, 2));
    EXPECT_FALSE(map.hasOdometryLink(2, 3)) << "none in the source";
    EXPECT_EQ(map.odometryLink(1, 2).kind, slam::KeyFrameLink::RELATIVE_POSE);
    EXPECT_EQ(map.odometryLink(1, 2).noise, source->odometryLink(1, 2).noise);
    const slam::LoopClosureEdge& edge = *map.loopClosureEdgesOf(3).begin();
    EXPECT_EQ(edge.from, 3);
    EXPECT_EQ(edge.to, 1);
    EXPECT_EQ(edge.noise, maptest::noise(2.0f));
    // Translation matches to 1e-15 while rotations get 1e-13, since a rotation's matrix passes
    // through a quaternion on the way in.
    EXPECT_TRUE(edge.relativePose.translation.isApprox(Eigen::Vector3d(0.3, -0.2, 0), 1e-15));

    const util::PointCloud& cloud = *map.keyFrame(2, false).pointCloud;
    EXPECT_EQ(cloud.points, source->keyFrame(2, false).pointCloud->points);
    EXPECT_EQ(cloud.normals, source->keyFrame(2, false).pointCloud->normals);
    EXPECT_EQ(cloud.colors.bytes, source->keyFrame(2, false).pointCloud->colors.bytes);
    EXPECT_EQ(map.keyFrame(1, false).pointCloud, nullptr);

    // Constraints come back absolute pose first, then pose prior, then
    // IMU-state prior.
    const std::vector<slam::KeyFrameConstraint>& constraints = map.constraintsOfKeyFrame(3);
    ASSERT_EQ(constraints.size(), 3u);
    EXPECT_EQ(constraints[0].kind, 1);
    EXPECT_EQ(constraints[1].kind, 3);
    EXPECT_EQ(constraints[2].kind, 4);
    const slam::AbsolutePoseSample& sample = constraints[0].absolutePose;
    const slam::AbsolutePoseSample& original = source->findConstraint(3, 1)->absolutePose;
    EXPECT_EQ(sample.positionCovariance, original.positionCovariance);
    EXPECT_EQ(sample.orientation.coeffs(), original.orientation.coeffs());
    EXPECT_TRUE(sample.hasOrientation);

    // Saved and loaded again, the map keeps its camera ids.
    const ReadResult again = readBytes(written(map, true));
    ASSERT_TRUE(again.ok);
    std::vector<int> cameras;
    for (const slam::Camera& c : again.map->cameras()) cameras.push_back(c.id);
    EXPECT_EQ(cameras, (std::vector<int>{1000000, 1000001}));
    EXPECT_EQ(again.map->observation(1, 2).pixels[0].cameraId, 1000000);
}

// An edge made by loopClosureEdgeOrCreate on a map without one must still save its ids 8 and 4;
// the check of (0, 0) makes sure no edge with default ids loads as well.
TEST(SlamMapFile, LoopClosureEdgeCreatedAbsentSavesItsIds) {
    auto map = slam::Map::build();
    map->createKeyFrame(4);
    map->createKeyFrame(8);
    map->loopClosureEdgeOrCreate(8, 4).relativePose = util::SE3();
    const ReadResult back = readBytes(written(*map, false));
    ASSERT_TRUE(back.ok);
    EXPECT_TRUE(back.map->hasLoopClosureEdge(8, 4));
    EXPECT_FALSE(back.map->hasLoopClosureEdge(0, 0));
}

TEST(SlamMapFile, CloudsOnlyWhenAskedForAndEmptyCloudLoadsAsNone) {
    auto map = maptest::fileMap();
    // Saved without clouds, key frame 2's cloud comes back as none.
    EXPECT_EQ(readBytes(written(*map, false)).map->keyFrame(2, false).pointCloud, nullptr);
    // A cloud emptied of points, normals and colours is written as three zero counts, which loads
    // as no cloud, like a map saved without clouds.
    map->keyFrame(2, false).pointCloud->points.clear();
    map->keyFrame(2, false).pointCloud->normals.clear();
    map->keyFrame(2, false).pointCloud->colors.clear();
    EXPECT_EQ(readBytes(written(*map, true)).map->keyFrame(2, false).pointCloud, nullptr);
}

TEST(SlamMapFile, OnlyARelativePoseLinkIsWritten) {
    auto map = maptest::fileMap();
    // An IMU-factor link is left out of the file, yet key frame 2 still loads with key frame 1 as
    // previous: the previous id is written apart from the link.
    map->odometryLinkOrCreate(1, 2) = slam::KeyFrameLink::makeImuFactor({});
    const ReadResult back = readBytes(written(*map, false));
    ASSERT_TRUE(back.ok);
    EXPECT_FALSE(back.map->hasOdometryLink(1, 2));
    EXPECT_EQ(back.map->keyFrame(2, false).previous->id, 1);
}

TEST(SlamMapFile, LargeCameraIdWarnsAndLoadsShifted) {
    auto map = slam::Map::build();
    for (int id : {499999, 500000, 999999, 1000000}) maptest::addPinholeCamera(*map, id);
    // The warnings go to stderr during the write; the test expects the line twice for these four
    // ids.
    testing::internal::CaptureStderr();
    const std::string bytes = written(*map, true);
    const std::string warnings = testing::internal::GetCapturedStderr();
    const std::string line = "Quorvane WARN: Large camera ID detected. This is likely break in map load\n";
    EXPECT_EQ(warnings, line + line);
    const ReadResult back = readBytes(bytes);
    ASSERT_TRUE(back.ok);
    std::vector<int> ids;
    for (const slam::Camera& c : back.map->cameras()) ids.push_back(c.id);
    // Ids below 1000000 are raised by 1000000 and 1000000 stays, so 499999 becomes 1499999 and
    // 1000000 keeps its id, the smallest of the loaded four.
    EXPECT_EQ(ids, (std::vector<int>{1000000, 1499999, 1500000, 1999999}));
}

TEST(SlamMapFile, VersionMustMatchUnlessTheCheckIsSkipped) {
    Bytes other;
    other.version("1.52.0").i32(0).i32(0).i32(0).i32(0).i32(0);
    const ReadResult refused = readBytes(other.data);
    EXPECT_EQ(
        refused.error, "Quorvane error: Binary map version (1.52.0) must be the same as the SDK version (1.53.1)");
    EXPECT_TRUE(readBytes(other.data, true).ok);
    std::string golden = goldenBytes(true).data;
    // Offset 4 is the low byte of the version's first character, so '2' there turns the version
    // into 2.53.1.
    golden[4] = '2';
    EXPECT_EQ(readBytes(golden).error,
        "Quorvane error: Binary map version (2.53.1) must be the same as the SDK version (1.53.1)");
    const ReadResult skipped = readBytes(golden, true);
    EXPECT_TRUE(skipped.ok);
    // With the check skipped the rest of the golden file loads normally, both key frames included.
    EXPECT_EQ(skipped.map->keyFrameCount(), 2u);
}

// A map the reader would refuse is not written at all.
TEST(SlamMapFile, WriterRefusesWhatTheReaderRejects) {
    struct Refusal {
        const char* name;
        std::function<void(slam::Map&)> spoil;
        std::string error;
    };
    const Refusal refusals[] = {
        {"key frame id 0", [](slam::Map& m) { m.createKeyFrame(0); },
            "Quorvane error: cannot save a map with key frame id 0 (ids start at 1)"},
        {"map point id 0", [](slam::Map& m) { m.createMapPoint(0); },
            "Quorvane error: cannot save a map with map point id 0 (ids start at 1)"},
        {"camera without model", [](slam::Map& m) { m.cameraOrCreate(5); }, "Quorvane error: x:2110"},
        {"observation of a missing map point",
            [](slam::Map& m) {
                maptest::addObservation(m, 1, 77, {{0, 1, 1}});
            },
            "Quorvane error: x:2111"},
        {"observation without pixels", [](slam::Map& m) { m.addObservation(1, 2); },
            "Quorvane error: cannot save observation of map point 2 by key frame 1: it has no pixel"},
        {"normals shorter than points", [](slam::Map& m) { m.keyFrame(2, false).pointCloud->normals.pop_back(); },
            "Quorvane error: x:2112"},
        {"colours shorter than points", [](slam::Map& m) { m.keyFrame(2, false).pointCloud->colors.bytes.resize(3); },
            "Quorvane error: x:2112"},
        {"previous key frame later", [](slam::Map& m) { m.linkToPreviousKeyFrame(1, 3); },
            "Quorvane error: cannot save key frame 1: its previous key frame 3 is not an earlier key frame of the map"},
        {"negative camera id", [](slam::Map& m) { maptest::addPinholeCamera(m, -1000000); },
            "Quorvane error: cannot save camera -1000000: camera ids are not negative"},
        {"pixel of a camera the map lacks",
            [](slam::Map& m) {
                maptest::addObservation(m, 3, 1, {{7, 1, 1}});
            },
            "Quorvane error: cannot save observation of map point 1 by key frame 3: camera 7 is no camera of the map"},
        {"NaN position", [](slam::Map& m) { m.mapPoint(2).position.x() = std::nan(""); },
            "Quorvane error: cannot save map point 2: its position is not finite or beyond 1e+07 m"},
        {"infinite time", [](slam::Map& m) { m.keyFrame(2, false).time = std::numeric_limits<double>::infinity(); },
            "Quorvane error: cannot save key frame 2: its time, a pose, a link, an edge or its absolute pose holds a "
            "value that is not finite or is beyond the map's bounds"},
        {"NaN rotation", [](slam::Map& m) { m.keyFrame(1, false).mapPose.rotation.coeffs().setConstant(std::nan("")); },
            "Quorvane error: cannot save key frame 1: its time, a pose, a link, an edge or its absolute pose holds a "
            "value that is not finite or is beyond the map's bounds"},
        {"NaN pixel", [](slam::Map& m) { m.observation(1, 1).pixels[0].x = std::nanf(""); },
            "Quorvane error: cannot save observation of map point 1 by key frame 1: a pixel is not finite"},
        {"camera focal length of 1e300", [](slam::Map& m) { m.camera(0).model->parameters()[0] = 1e300; },
            "Quorvane error: cannot save camera 0: its pose or model holds a value that is not finite"},
    };
    // Each refusal spoils a fresh fileMap, so one case never carries another's damage.
    for (const Refusal& r : refusals) {
        auto map = maptest::fileMap();
        r.spoil(*map);
        std::ostringstream out;
        EXPECT_EQ(test::errorText([&] { slam::writeMapBinary(*map, out, true); }), r.error) << r.name;
        // The stream must stay empty: the writer has to refuse before writing any byte, not
        // part-way through.
        EXPECT_TRUE(out.str().empty()) << r.name;
    }
}

// Two values with no place in the file: a depth that is not finite is stored
// as none, and cloud points that are not finite (with their normals and
// colours) are left out; what loads saves to the same bytes.
TEST(SlamMapFile, DepthsAndCloudPointsWithoutAPlaceAreStoredAsNoneOrLeftOut) {
    auto map = maptest::fileMap();
    // A NaN and an infinite depth both come back as -1, the value the file holds for no depth.
    map->observation(1, 1).depth = std::nanf("");
    map->observation(3, 2).depth = std::numeric_limits<float>::infinity();
    util::PointCloud& cloud = *map->keyFrame(2, false).pointCloud;
    // Cloud point 0 becomes NaN, so it is dropped with its normal and colour, and the source's
    // point 1 loads as point 0.
    cloud.points[0].y() = std::nanf("");
    const ReadResult back = readBytes(written(*map, true));
    ASSERT_TRUE(back.ok) << back.refusal;
    EXPECT_EQ(back.map->observation(1, 1).depth, -1.0f);
    EXPECT_EQ(back.map->observation(3, 2).depth, -1.0f);
    const util::PointCloud& loaded = *back.map->keyFrame(2, false).pointCloud;
    ASSERT_EQ(loaded.points.size(), 1u);
    EXPECT_EQ(loaded.points[0], cloud.points[1]);
    EXPECT_EQ(loaded.normals[0], cloud.normals[1]);
    std::uint8_t rgb[3];
    loaded.colors.getRgb(0, rgb);
    EXPECT_EQ((std::vector<int>{rgb[0], rgb[1], rgb[2]}), (std::vector<int>{0, 128, 128}));
    // The map that loaded must give a stable file: loading and saving it again yields the same
    // bytes.
    EXPECT_EQ(written(*back.map, true), written(*readBytes(written(*back.map, true)).map, true));
}

// Files holding what the writer refuses to write: each fails to load with a
// warning naming the record when the caller takes no reason, so that no
// loaded map fails its next save.
TEST(SlamMapFile, ReaderRefusesWhatTheWriterRefuses) {
    struct Spoil {
        const char* name;
        std::vector<std::pair<std::size_t, std::int32_t>> fields;  // offset, new int32
        std::string warning;
    };
    // Offsets come from the names marked in goldenBytes, so the spoils still hit their fields if
    // the layout before them grows.
    const Bytes golden = goldenBytes(true);
    const auto at = [&golden](const char* field) { return golden.at.at(field); };
    // Setting key frame 1's id and key frame 2's previous both to 3 makes the previous exist and
    // come earlier in the file, yet it is refused: earlier means a smaller id.
    const Spoil spoils[] = {
        {"observation of a map point not in the file", {{at("observed point of 1"), 77}},
            "Quorvane WARN: map file: key frame 1: it observes map point 77, which the file does not hold\n"},
        {"map point id 0", {{at("first map point"), 0}},
            "Quorvane WARN: map file: map point 0: id 0 (ids start at 1)\n"},
        {"previous key frame with a later id", {{at("key frame 1"), 3}, {at("previous of 2"), 3}},
            "Quorvane WARN: map file: key frame 2: its previous key frame 3 is not an earlier key frame\n"},
        {"edge listed by another key frame", {{at("edges of 2") + 4, 1}},
            "Quorvane WARN: map file: key frame 2: it lists a loop-closure edge from key frame 1\n"},
        {"negative camera id", {{at("camera 0"), -1000000}},
            "Quorvane WARN: map file: camera -1000000: its id is negative\n"},
    };
    // readMapBinary is called without a refusal string, so the reason must go to stderr as a
    // warning, with false returned and nothing thrown.
    for (const Spoil& spoil : spoils) {
        std::string bytes = golden.data;
        for (const auto& [offset, value] : spoil.fields) overwrite(bytes, offset, value);
        std::istringstream in(bytes);
        auto map = slam::Map::build();
        ::testing::internal::CaptureStderr();
        bool ok = true;
        const std::string error = test::errorText([&] { ok = slam::readMapBinary(*map, in, false); });
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), spoil.warning) << spoil.name;
        EXPECT_FALSE(ok) << spoil.name;
        EXPECT_EQ(error, "<no error>") << spoil.name;
    }
}

// A map with many orientations (random, near the identity, half turns, of
// either sign) and camera ids a loaded map has: saving its loaded copy gives
// the same bytes, every loaded quaternion has w >= 0, and the rotations are
// the source's within 1e-13.
TEST(SlamMapFile, SavingALoadedMapGivesTheSameBytes) {
    auto source = slam::Map::build();
    maptest::addPinholeCamera(*source, 1000000);
    std::mt19937 random(5);
    std::normal_distribution<double> normal;
    // Every third orientation is near the identity and every fifth near a half turn about x (w
    // about 1e-10); the fifth overrides the third (id 15), and multiples of 7 are normalized and
    // negated afterwards, giving w < 0.
    for (int id = 1; id <= 300; ++id) {
        Eigen::Quaterniond q(normal(random), normal(random), normal(random), normal(random));
        if (id % 3 == 0) q = Eigen::Quaterniond(1, 1e-9 * normal(random), 1e-9 * normal(random), 0);
        if (id % 5 == 0) q = Eigen::Quaterniond(1e-10 * normal(random), 1, 1e-7 * normal(random), 0);
        if (id % 7 == 0) q.coeffs() = -q.normalized().coeffs();
        slam::KeyFrame& keyFrame = source->createKeyFrame(id);
        keyFrame.mapPose = util::SE3(Eigen::Vector3d(normal(random), normal(random), normal(random)), q);
        // The odometry pose uses the inverse rotation and a translation of id metres along x, and
        // the link stores that pose, so links carry large, distinct values.
        keyFrame.odometryPose = util::SE3(Eigen::Vector3d(id, 0, 0), q.inverse());
        if (id > 1) {
            source->linkToPreviousKeyFrame(id, id - 1);
            source->odometryLinkOrCreate(id - 1, id) =
                slam::KeyFrameLink::makeRelativePose(keyFrame.odometryPose, maptest::noise(1));
        }
    }
    const std::string file = written(*source, true);
    const ReadResult loaded = readBytes(file);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    const std::string again = written(*loaded.map, true);
    // The loaded map's file equals the source's: whatever the writer does to a rotation
    // (normalizing, choosing w >= 0), doing it again changes no byte.
    EXPECT_EQ(again, file) << hexDiff(again, file);
    for (const slam::KeyFrame& k : loaded.map->keyFrames()) {
        EXPECT_GE(k.mapPose.rotation.w(), 0) << k.id;
        EXPECT_GE(k.odometryPose.rotation.w(), 0) << k.id;
        const slam::KeyFrame& original = source->keyFrame(k.id, false);
        // The source quaternions are not unit length, so the comparison is with the normalized
        // source rotation.
        EXPECT_LT((k.mapPose.rotationMatrix() - original.mapPose.normalized().rotationMatrix()).norm(), 1e-13);
        EXPECT_EQ(k.mapPose.translation, original.mapPose.translation);
    }
    // The file map, whose camera 0 moves to 1000000 on loading: its loaded
    // copy's file is stable.
    const std::string moved = written(*readBytes(written(*maptest::fileMap(), true)).map, true);
    // The first load moves camera 0 to 1000000, so only from the second file on must saving and
    // loading be stable.
    EXPECT_EQ(written(*readBytes(moved).map, true), moved);
}

TEST(SlamMapFile, WriterReportsAFailedStream) {
    const auto map = maptest::fileMap();
    std::ostringstream out;
    // With badbit set nothing can be written; the writer must report that by returning false.
    out.setstate(std::ios::badbit);
    EXPECT_FALSE(slam::writeMapBinary(*map, out, true));
}

// Every proper prefix of a file fails to load: false from the reader, no
// exception, and loadMap names the file and the record it ends in; a folder
// is refused plainly.
TEST(SlamMapFile, TruncatedFilesFailCleanly) {
    const std::string bytes = goldenBytes(true).data;
    // Every length from 0 up to one byte short of the whole file is tried, including cuts inside a
    // single field.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        const ReadResult r = readBytes(bytes.substr(0, n));
        EXPECT_FALSE(r.ok) << n;
        EXPECT_EQ(r.error, "") << n;
        EXPECT_NE(r.refusal.find("the file ends early"), std::string::npos) << n << ": " << r.refusal;
    }
    test::TempFolder dir;
    const std::string path = dir / "cut.bin";
    // Cutting only the last byte leaves the end of key frame 2, the last record, so loadMap's
    // message names key frame 2.
    std::ofstream(path, std::ios::binary) << bytes.substr(0, bytes.size() - 1);
    auto map = slam::Map::build();
    EXPECT_EQ(test::errorText([&] { slam::loadMap(*map, path, false); }),
        "Quorvane error: failed to read map from " + path + ": key frame 2: the file ends early");
    EXPECT_EQ(test::errorText([&] { slam::loadMap(*map, dir / "absent.bin", false); }),
        "Quorvane error: failed to open " + (dir / "absent.bin") + " for reading");
    // A folder opens differently from a missing file; the message says it is a folder instead of
    // failing to open.
    EXPECT_EQ(test::errorText([&] { slam::loadMap(*map, dir.path(), false); }),
        "Quorvane error: failed to read map from " + dir.path() + ": it is a folder, not a map file");
}

// Corruptions of the golden file (an int32, float32 or float64 written over
// a field): each fails the load with a reason naming the record, never an
// exception, and loadMap puts the reason after the file's name.
TEST(SlamMapFile, CorruptFilesAreRefusedNamingTheRecord) {
    struct Corruption {
        const char* name;
        const char* field;
        std::function<void(std::string&, std::size_t)> spoil;
        std::string refusal;
    };
    // Each helper returns a spoiler that writes a value of its width at the field's offset.
    const auto int32 = [](std::int32_t v) { return [v](std::string& b, std::size_t at) { overwrite(b, at, v); }; };
    const auto float32 = [](float v) { return [v](std::string& b, std::size_t at) { overwrite(b, at, v); }; };
    const auto float64 = [](double v) { return [v](std::string& b, std::size_t at) { overwrite(b, at, v); }; };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Corruption corruptions[] = {
        {"negative descriptor size", "descriptor bytes", int32(-4),
            "the descriptor table: the descriptor size is -4 bytes"},
        {"negative map point count", "map points", int32(-1), "the map-point section: the count of map points is -1"},
        {"unknown descriptor index", "descriptor index of 7", int32(42),
            "map point 7: descriptor 42 is not in the descriptor table"},
        {"descriptor index 0", "descriptor index of 7", int32(0),
            "map point 7: descriptor index 0 (indices start at 1)"},
        {"repeated descriptor index", "first descriptor index", int32(2), "descriptor 2: its index is given twice"},
        {"repeated map point", "first map point", int32(9), "map point 9: its id is given twice"},
        {"parameter count above 99", "camera 0 parameters", int32(100), "camera 0: 100 model parameters (at most 99)"},
        {"negative parameter count", "camera 0 parameters", int32(-1), "camera 0: -1 model parameters (at most 99)"},
        {"parameter count of another type", "camera 0 parameters", int32(3),
            "camera 0: model type 1 with 3 parameters is no camera model of the engine"},
        {"unknown camera model", "camera 0 type", int32(7),
            "camera 0: model type 7 with 4 parameters is no camera model of the engine"},
        {"negative camera id", "camera 0", int32(-1000000), "camera -1000000: its id is negative"},
        {"camera id repeated", "camera 0", int32(1000002), "camera 1000002: its id is given twice"},
        {"key frame id 0", "key frame 1", int32(0), "key frame 0: id 0 (ids start at 1)"},
        {"repeated key frame id", "key frame 2", int32(1), "key frame 1: its id is given twice"},
        {"previous key frame not read before", "previous of 1", int32(2),
            "key frame 1: its previous key frame 2 is not an earlier key frame"},
        {"previous key frame is itself", "previous of 2", int32(2),
            "key frame 2: its previous key frame 2 is not an earlier key frame"},
        {"link without previous key frame", "previous of 2", int32(0),
            "key frame 2: it has an odometry link but no previous key frame"},
        {"no pixel", "pixels of 1", int32(0), "key frame 1: the observation of map point 7 has 0 pixels (at least 1)"},
        {"pixel of a negative camera", "camera of pixel in 1", int32(-1000000),
            "key frame 1: the observation of map point 7 names camera -1000000, a negative id"},
        {"pixel of an unknown camera", "second camera of 9 in 2", int32(5),
            "key frame 2: the observation of map point 9 names camera 5, which the file does not hold"},
        {"normals of another count", "normals of 1", int32(2), "key frame 1: its cloud has 2 normals for 1 points"},
        {"colours without points", "colours of 2", int32(1), "key frame 2: its cloud has 1 colours for 0 points"},
        {"negative point count", "points of 1", int32(-1), "key frame 1: the count of point-cloud points is -1"},
        {"NaN position", "position of 7", float64(nan),
            "map point 7: a position coordinate is nan (at most 1e+07 in size in a map)"},
        {"position of 1e300", "position of 7", float64(1e300),
            "map point 7: a position coordinate is 1e+300 (at most 1e+07 in size in a map)"},
        {"infinite log distance", "log distance of 7", float32(static_cast<float>(inf)),
            "map point 7: a descriptor's direction or log distance is inf (at most 1e+07 in size in a map)"},
        {"NaN camera rotation", "camera 0 pose", float64(nan),
            "camera 0: the camera pose holds a value that is not finite"},
        {"focal length 1e300", "camera 0 focal length", float64(1e300),
            "camera 0: a model parameter is 1e+300 (at most 1e+07 in size in a map)"},
        {"infinite time", "time of 1", float64(inf), "key frame 1: its time is inf (at most 1e+11 in size in a map)"},
        {"scaled rotation", "map pose of 1", float64(2), "key frame 1: the map pose is not a rigid transform"},
        {"NaN depth", "depth in 1", float32(std::nanf("")),
            "key frame 1: a depth is nan (at most 1e+07 in size in a map)"},
        {"infinite pixel", "pixel x in 1", float32(static_cast<float>(inf)),
            "key frame 1: a pixel coordinate is inf (at most 1e+06 in size in a map)"},
        {"NaN cloud point", "cloud point of 1", float32(std::nanf("")),
            "key frame 1: a point-cloud coordinate is nan (at most 1e+07 in size in a map)"},
        {"absolute position of 1e9", "absolute position of 1", float64(1e9),
            "key frame 1: a value of its absolute pose is 1e+09 (at most 1e+07 in size in a map)"},
        {"edge pose of 1e300", "edge pose of 2", float64(1e300),
            "key frame 2: the loop-closure edge pose is not a rigid transform"},
    };
    const Bytes golden = goldenBytes(true);
    test::TempFolder dir;
    // Each corruption is read twice: from memory, to compare the reason, and from a file through
    // loadMap, which must put the same reason after the path.
    for (const Corruption& c : corruptions) {
        std::string bytes = golden.data;
        c.spoil(bytes, golden.at.at(c.field));
        const ReadResult r = readBytes(bytes);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, "") << c.name;
        EXPECT_EQ(r.refusal, c.refusal) << c.name;
        const std::string path = dir / "map.bin";
        // trunc replaces the previous case's file, so each load sees only its own corruption.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        auto map = slam::Map::build();
        EXPECT_EQ(test::errorText([&] { slam::loadMap(*map, path, false); }),
            "Quorvane error: failed to read map from " + path + ": " + c.refusal)
            << c.name;
    }
    // Map point 0's observations are dropped; its record stays.
    std::string bytes = golden.data;
    // The four bytes of the observed point's id become 0 in any byte order, so key frame 1's only
    // observation names map point 0.
    std::memset(&bytes[golden.at.at("observed point of 1")], 0, 4);
    const ReadResult dropped = readBytes(bytes);
    ASSERT_TRUE(dropped.ok);
    EXPECT_TRUE(dropped.map->observedMapPoints(1).empty());
    // Any non-zero flag byte counts as set.
    bytes = golden.data;
    // Flag byte 7 on key frame 2, then key frame 1's 209 absolute-pose bytes copied in right after
    // it, so the record is complete and only the flag's value is on trial.
    bytes[golden.at.at("absolute pose flag of 2")] = 7;
    bytes.insert(golden.at.at("absolute pose flag of 2") + 1,
        goldenBytes(true).data.substr(golden.at.at("absolute pose flag of 1") + 1, 209));
    const ReadResult flagged = readBytes(bytes);
    ASSERT_TRUE(flagged.ok) << flagged.refusal;
    EXPECT_EQ(flagged.map->constraintsOfKeyFrame(2).front().kind, 1);
}

// A stream that cannot seek: the reader cannot know the length in advance.
class UnseekableBuffer : public std::streambuf {
public:
    // Only the get area is set; std::streambuf's default seekoff and seekpos fail, so the reader
    // cannot seek to the end to learn the length.
    explicit UnseekableBuffer(std::string data) : data_(std::move(data)) {
        setg(data_.data(), data_.data(), data_.data() + data_.size());
    }

private:
    std::string data_;
};

// Every count of the file set to a huge value: the load fails (false, or an
// internal check when an unseekable stream reads on into the next records)
// and no allocation exceeds the file's size by more than a block, with or
// without a known stream length.
TEST(SlamMapFile, HugeCountsFailWithoutLargeAllocations) {
    const Bytes golden = goldenBytes(true);
    const char* counts[] = {"version length", "descriptor bytes", "descriptor entries", "map points",
        "descriptors of 7", "cameras", "camera 0 parameters", "key frames", "observations of 1", "pixels of 1",
        "edges of 1", "points of 1", "normals of 1", "colours of 1", "observations of 2", "pixels of 2", "edges of 2",
        "points of 2"};
    for (const char* field : counts) {
        // Each count is tried at INT32_MAX and at 1 << 24 (16777216), both far beyond what a file
        // of a few hundred bytes can hold.
        for (const std::int32_t value : {std::numeric_limits<std::int32_t>::max(), 1 << 24}) {
            std::string bytes = golden.data;
            const std::size_t at = golden.at.at(field);
            // Written little-endian byte by byte, as in the file, unlike overwrite's native bytes.
            for (int i = 0; i < 4; ++i)
                bytes[at + i] = static_cast<char>((static_cast<std::uint32_t>(value) >> (8 * i)) & 0xff);
            for (const bool seekable : {true, false}) {
                SCOPED_TRACE(std::string(field) + (seekable ? " seekable" : " unseekable"));
                std::istringstream known(bytes);
                UnseekableBuffer buffer(bytes);
                std::istream unknown(&buffer);
                std::istream& in = seekable ? static_cast<std::istream&>(known) : unknown;
                auto map = slam::Map::build();
                bool ok = false;
                std::string error;
                std::size_t largest = 0, total = 0;
                {
                    // The probe lives only while readMapBinary runs, so the test's own allocations
                    // before and after are not counted; only this thread's are recorded.
                    maptest::AllocationProbe probe;
                    std::string refusal;
                    error = test::errorText([&] { ok = slam::readMapBinary(*map, in, false, &refusal); });
                    largest = probe.largest();
                    total = probe.total();
                }
                EXPECT_FALSE(ok);
                // Throwing is allowed only as an engine error: the message has to begin with
                // "Quorvane error: ".
                if (error != "<no error>") {
                    EXPECT_EQ(error.rfind("Quorvane error: ", 0), 0u) << error;
                }
                // The largest single request may exceed the file's size by at most 64 KiB, and all
                // requests together must stay below 1 MiB.
                EXPECT_LT(largest, bytes.size() + (1 << 16) + 1);
                EXPECT_LT(total, (std::size_t{1} << 20));
            }
        }
    }
}

// The seeds of the map-reader fuzz harness are the maps of these tests, and
// load. With QUORVANE_WRITE_MAP_FUZZ_SEEDS=1 the test writes them afresh.
TEST(SlamMapFile, FuzzSeedsAreLoadableMaps) {
    // QUORVANE_MAP_FUZZ_CORPUS names the corpus folder; seeds are written only when the variable
    // is exactly "1".
    const std::string folder = QUORVANE_MAP_FUZZ_CORPUS;
    const char* rewrite = std::getenv("QUORVANE_WRITE_MAP_FUZZ_SEEDS");
    if (rewrite && std::string(rewrite) == "1") {
        const auto save = [&folder](const std::string& name, const std::string& bytes) {
            std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
        };
        std::filesystem::create_directories(folder);
        save("empty", written(*slam::Map::build(), true));
        save("golden", goldenBytes(true).data);
        save("golden-without-clouds", goldenBytes(false).data);
        save("file-map", written(*maptest::fileMap(), true));
        auto cameras = slam::Map::build();
        for (int id : {0, 500000, 1000000}) maptest::addPinholeCamera(*cameras, id);
        // The camera ids here can draw the large-id warning; it is captured and thrown away to
        // keep the output clean.
        testing::internal::CaptureStderr();
        save("camera-ids", written(*cameras, true));
        testing::internal::GetCapturedStderr();
    }
    int seeds = 0;
    // Every file in the folder has to load, whether written just now or already present.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const ReadResult r = readBytes(bytes);
        EXPECT_TRUE(r.ok) << entry.path() << ": " << r.error;
        ++seeds;
    }
    // At least the five seeds this test writes must be present.
    EXPECT_GE(seeds, 5);
}

}  // namespace
