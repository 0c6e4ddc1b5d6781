// A stereo-inertial sequence as the odometry is fed from it: the cameras of
// its calibration, the IMU samples, the frame times and images, and the true
// IMU poses. Either rendered on demand by the synthetic sequence generator or
// read from a sequence folder the generator wrote (simulation/sequence.hpp).
#ifndef QUORVANE_EVALUATION_SEQUENCE_INPUT_HPP
#define QUORVANE_EVALUATION_SEQUENCE_INPUT_HPP

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "api/camera_calibration.hpp"
#include "simulation/sequence.hpp"

namespace evaluation {

struct ImuReading {
    double t = 0;
    Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();      // rad/s
    Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();  // m/s²
};

// world_T_imu at time t: the IMU's position and the rotation of IMU vectors
// into the world.
struct TruePose {
    double t = 0;
    Eigen::Vector3d world_p_imu = Eigen::Vector3d::Zero();
    Eigen::Quaterniond world_q_imu = Eigen::Quaterniond::Identity();
};

class SequenceInput {
public:
    virtual ~SequenceInput() = default;

    virtual const std::vector<api::CameraCalibration>& cameras() const = 0;
    // The cameras as the engine's builder takes them (calibration.json text).
    virtual std::string calibrationJson() const = 0;
    // In time order.
    virtual const std::vector<ImuReading>& imu() const = 0;
    virtual const std::vector<double>& frameTimes() const = 0;
    // The 8-bit grey images of frame set `frame`, one per camera.
    virtual void images(int frame, std::vector<cv::Mat>& out) const = 0;
    // The true pose at a frame time.
    virtual TruePose truth(int frame) const = 0;
    // Length of the true path over the IMU samples (m).
    virtual double pathLength() const = 0;

    // Renders frames on demand; the generator must outlive the input. With
    // `threads` > 0, that many workers render the frames after the one asked
    // for ahead of time (the frames are the same; only the calling thread's
    // order of requests should be increasing).
    static std::unique_ptr<SequenceInput> fromGenerator(
        const simulation::SequenceGenerator& generator, int threads = 0);
    // Reads calibration.json (through the engine's calibration reader),
    // imu.txt, ground_truth.txt and frames.txt; images are read when asked
    // for. Throws std::runtime_error naming the file on a missing or
    // malformed file, or a frame time without a ground-truth pose.
    static std::unique_ptr<SequenceInput> loadFolder(const std::string& folder);
};

}  // namespace evaluation

#endif
