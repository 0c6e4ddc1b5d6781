// Pairs a recording's gyroscope and accelerometer streams: each gyroscope
// sample that falls between two accelerometer samples is emitted with the
// accelerometer value linearly interpolated to its time.
#ifndef QUORVANE_CALIBTOOL_DATASET_IMU_PAIRING_HPP
#define QUORVANE_CALIBTOOL_DATASET_IMU_PAIRING_HPP

#include <deque>
#include <functional>

#include <Eigen/Core>

namespace quorvane {
namespace calibration {

class ImuPairing {
public:
    // Called with the gyroscope time (seconds), its reading and the
    // interpolated accelerometer reading.
    using Output = std::function<void(double time, const Eigen::Vector3d& gyro, const Eigen::Vector3d& accel)>;
    explicit ImuPairing(Output output) : output_(std::move(output)) {}

    // A sample not newer than the previous one of its stream, paired or not,
    // is dropped.
    // Gyroscope samples older than the first accelerometer sample or newer
    // than the last one are never emitted. Only the samples that may still
    // pair are kept.
    void addGyroscope(double time, const Eigen::Vector3d& value);
    void addAccelerometer(double time, const Eigen::Vector3d& value);

private:
    struct Sample {
        double time;
        Eigen::Vector3d value;
    };
    struct Stream {
        std::deque<Sample> pending;
        bool started = false;
        double newest = 0;  // time of the newest sample accepted
    };
    static bool append(Stream& stream, double time, const Eigen::Vector3d& value);
    void pair();

    Output output_;
    Stream gyro_, accel_;
};

}  // namespace calibration
}  // namespace quorvane

#endif
