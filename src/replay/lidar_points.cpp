/*
 * Decodes the packed little-endian records of a lidar point file into points of a LidarSample. The
 * byte readers assemble each field from single bytes, so the result does not depend on host byte
 * order or alignment. `decodeLidarPoints` takes the record size from the model, walks the whole
 * records and drops records per model. It passes points through `PointSink`, which tracks the end
 * time and the smallest time. Hesai points first go through `HesaiRings`, which pads gaps between
 * ring numbers. At the end the times are rebased for the two RoboSense models.
 */
#include "replay/lidar_points.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace odometry {
namespace {

// The values are the model codes stored in the sample, and the switches below compare against
// them.
enum Model { LIVOX = 0, OUSTER = 1, HESAI = 2, ROBOSENSE_M1 = 3, ROBOSENSE_M1_XYZIRT = 4 };

constexpr int kHesaiRings = 32;

// Little-endian fields at a byte offset of a record.
std::uint64_t readUnsigned(const unsigned char* record, std::size_t offset, std::size_t bytes) {
    std::uint64_t value = 0;
    // Byte i goes to bits 8i and up: the bytes 0x34 0x12 give 0x1234.
    for (std::size_t i = 0; i < bytes; ++i) value |= std::uint64_t{record[offset + i]} << (8 * i);
    return value;
}

float readFloat(const unsigned char* record, std::size_t offset) {
    const auto bits = static_cast<std::uint32_t>(readUnsigned(record, offset, 4));
    float value;
    // memcpy reinterprets the bit pattern without an aliasing cast.
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

double readDouble(const unsigned char* record, std::size_t offset) {
    const std::uint64_t bits = readUnsigned(record, offset, 8);
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Every model keeps x, y and z as floats at offsets 0, 4 and 8.
util::LidarSample::Point xyzPoint(const unsigned char* record, double time) {
    util::LidarSample::Point point;
    point.x = readFloat(record, 0);
    point.y = readFloat(record, 4);
    point.z = readFloat(record, 8);
    point.time = time;
    point.valid = true;
    return point;
}

// Appends points and keeps the end time and the smallest time.
class PointSink {
public:
    explicit PointSink(util::LidarSample& sample) : sample_(sample) {}

    void append(const util::LidarSample::Point& point) {
        sample_.points.push_back(point);
        // The caller raises the end time to at least 0 before appending, so the end time never
        // drops below 0.
        sample_.endTime = std::max(sample_.endTime, point.time);
        smallestTime_ = std::min(smallestTime_, point.time);
    }

    double smallestTime() const { return smallestTime_; }

private:
    util::LidarSample& sample_;
    // Stays infinite until the first point arrives; it is only read after a non-empty decode.
    double smallestTime_ = std::numeric_limits<double>::infinity();
};

class HesaiRings {
public:
    explicit HesaiRings(double sampleTime) : previousTime_(sampleTime) {}

    // Placeholders up to `ring`, then the point; false for a ring number the
    // filling would never reach.
    bool append(int ring, const util::LidarSample::Point& point, PointSink& sink) {
        // Rejected before the loop, since the counter cycles 0 to 31 and would never equal such a
        // ring. From counter 30, ring 1 adds placeholders for rings 30, 31 and 0, then the point.
        if (ring >= kHesaiRings) return false;
        while (counter_ != ring) {
            util::LidarSample::Point placeholder;
            // Placeholders take the previous point's time, which at first is the sample time.
            placeholder.time = previousTime_;
            sink.append(placeholder);
            counter_ = (counter_ + 1) % kHesaiRings;
        }
        sink.append(point);
        counter_ = (counter_ + 1) % kHesaiRings;
        previousTime_ = point.time;
        return true;
    }

private:
    int counter_ = 0;
    double previousTime_;
};

void shiftTimes(util::LidarSample& sample, double shift) {
    for (util::LidarSample::Point& point : sample.points) point.time += shift;
    sample.endTime += shift;
}

}  // namespace

std::size_t lidarRecordSize(int model) {
    switch (model) {
        case LIVOX: return 19;
        case OUSTER: return 48;
        case HESAI: return 48;
        case ROBOSENSE_M1: return 32;
        case ROBOSENSE_M1_XYZIRT: return 23;
        default: return 0;
    }
}

LidarDecodeSummary decodeLidarPoints(const std::string& bytes, double timeOffset, util::LidarSample& sample) {
    LidarDecodeSummary summary;
    const std::size_t size = lidarRecordSize(sample.model);
    if (size == 0) return summary;
    // The end time starts at no less than 0, whatever the sample held before.
    sample.endTime = std::max(sample.endTime, 0.0);
    PointSink sink(sample);
    HesaiRings rings(sample.time);
    // Integer division drops a partial tail: 100 bytes of 19-byte Livox records give 5 records,
    // and the last 5 bytes are ignored.
    const std::size_t count = bytes.size() / size;
    sample.points.reserve(sample.points.size() + count);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* record = data + i * size;
        util::LidarSample::Point point;
        switch (sample.model) {
            case LIVOX:
            case OUSTER: {
                const bool ouster = sample.model == OUSTER;
                // Offsets are in nanoseconds: 500000000 adds 0.5 s to the sample time.
                const double offset = static_cast<double>(readUnsigned(record, ouster ? 20 : 12, 4)) / 1e9;
                point = xyzPoint(record, sample.time + offset);
                point.reflectivity = static_cast<float>(readUnsigned(record, ouster ? 24 : 16, ouster ? 2 : 1));
                if (ouster) point.intensity = readFloat(record, 16);
                // Ouster records at the origin are dropped.
                if (ouster && point.x == 0 && point.y == 0 && point.z == 0) continue;
                break;
            }
            case HESAI:
            case ROBOSENSE_M1:
                point = xyzPoint(record, readDouble(record, 24));
                point.intensity = readFloat(record, 16);
                if (sample.model == ROBOSENSE_M1 && point.intensity == 0) continue;
                break;
            default:
                // Only model 4 reaches this branch, because unknown codes returned early with size
                // 0.
                point = xyzPoint(record, readDouble(record, 15));
                point.intensity = static_cast<float>(record[12]);
                if (point.intensity == 0) continue;
                break;
        }
        // Checked before the ring step, so a record with a non-finite time adds no placeholders.
        if (!std::isfinite(point.time)) {
            ++summary.nonFiniteTimes;
            continue;
        }
        if (sample.model != HESAI) {
            sink.append(point);
        } else if (!rings.append(static_cast<int>(readUnsigned(record, 32, 2)), point, sink)) {
            ++summary.ringsOutOfRange;
        }
    }
    if (sample.points.empty()) return summary;
    // The shift is sample time minus first point time: sample time 100 and first point 2.5 add
    // 97.5 to every point and to the end time.
    if (sample.model == ROBOSENSE_M1) shiftTimes(sample, sample.time - sample.points.front().time);
    if (sample.model == ROBOSENSE_M1_XYZIRT) {
        // The sample time moves to the earliest kept point, and the offset is then added to it, to
        // the end time and to every point time.
        sample.time = sink.smallestTime();
        if (timeOffset != 0) {
            sample.time += timeOffset;
            shiftTimes(sample, timeOffset);
        }
    }
    return summary;
}

}  // namespace odometry
