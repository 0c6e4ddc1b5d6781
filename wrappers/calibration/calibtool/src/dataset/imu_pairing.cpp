#include "calibtool/dataset/imu_pairing.hpp"

namespace quorvane {
namespace calibration {

// Compared with the newest accepted sample, not the newest pending one: a
// repeat of a sample already paired would otherwise be paired again.
bool ImuPairing::append(Stream& stream, double time, const Eigen::Vector3d& value) {
    if (stream.started && !(time > stream.newest)) return false;
    stream.started = true;
    stream.newest = time;
    stream.pending.push_back({time, value});
    return true;
}

void ImuPairing::addGyroscope(double time, const Eigen::Vector3d& value) {
    if (append(gyro_, time, value)) pair();
}

void ImuPairing::addAccelerometer(double time, const Eigen::Vector3d& value) {
    if (append(accel_, time, value)) pair();
}

void ImuPairing::pair() {
    std::deque<Sample>& gyro = gyro_.pending;
    std::deque<Sample>& accel = accel_.pending;
    if (gyro.empty() || accel.size() < 2) return;
    // Gyroscope samples before the first accelerometer sample never pair.
    while (!gyro.empty() && accel.front().time > gyro.front().time) gyro.pop_front();
    while (!gyro.empty()) {
        const Sample g = gyro.front();
        if (accel.back().time < g.time) return;  // wait for a later accelerometer sample
        // a0.time <= g.time <= a1.time; the accelerometer keeps at least two samples
        // here since its newest one is not older than g.
        while (accel[1].time < g.time) accel.pop_front();
        const Sample& a0 = accel[0];
        const Sample& a1 = accel[1];
        const double w = (a1.time - g.time) / (a1.time - a0.time);
        gyro.pop_front();
        output_(g.time, g.value, (1 - w) * a1.value + w * a0.value);
    }
}

}  // namespace calibration
}  // namespace quorvane
