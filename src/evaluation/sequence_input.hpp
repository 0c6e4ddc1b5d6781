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

#include "parameters/camera_calibration.hpp"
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

// The text files of a sequence folder (simulation/sequence.hpp), read and
// checked.
struct SequenceTables {
    std::vector<ImuReading> imu;       // imu.txt
    std::vector<TruePose> truth;       // ground_truth.txt
    std::vector<double> frameTimes;    // frames.txt
    std::vector<TruePose> frameTruth;  // the ground-truth pose at each frame time
};

// Parses the texts of imu.txt, ground_truth.txt and frames.txt.
// ground_truth.txt is in the TUM order "t x y z qx qy qz qw"; a file whose
// first line is a comment naming the columns "... qw qx qy qz" (sequences
// written before the TUM order) is read in that order. Refused with
// std::runtime_error "Quorvane error: FILE:LINE: ..." (FILE the name given
// in the message, LINE from 1) or "Quorvane error: FILE: ...": a line that
// is not exactly the file's count of finite numbers; times that do not
// increase (in each file); a frame index other than the line's place among
// the frame lines (0, 1, ...); a ground-truth quaternion of (near) zero
// norm; fewer than two IMU samples or ground-truth poses; no frame set; a
// frame time without a ground-truth pose within 0.1 ms. Lines starting with
// '#' and empty lines are skipped.
SequenceTables parseSequenceTables(
    const std::string& imuText, const std::string& truthText, const std::string& framesText);

class SequenceInput {
public:
    virtual ~SequenceInput() = default;

    virtual const std::vector<api::CameraCalibration>& cameras() const = 0;
    // The cameras as the engine's builder takes them (calibration.json text).
    virtual std::string calibrationJson() const = 0;
    // In time order.
    virtual const std::vector<ImuReading>& imu() const = 0;
    virtual const std::vector<double>& frameTimes() const = 0;
    // The 8-bit grey images of frame set `frame`, one per camera. The
    // folder's may be read from several threads at once (the generator's
    // not).
    virtual void images(int frame, std::vector<cv::Mat>& out) const = 0;
    // Whether the frame sets carry the depth image of camera 0 (16-bit, its
    // size, simulation::kDepthScale metres per unit, 0 for none): a folder
    // with depth/000000.png, a generator with its depth flag.
    virtual bool hasDepth() const { return false; }
    // That depth image of frame set `frame`; empty without depth. Throws
    // std::runtime_error for a missing file or one that is not 16-bit grey.
    virtual cv::Mat depth(int /*frame*/) const { return cv::Mat(); }
    // The true pose at a frame time.
    virtual TruePose truth(int frame) const = 0;
    // Length of the true path over the IMU samples (m).
    virtual double pathLength() const = 0;
    // The same over the IMU samples from time `from` to time `to`.
    virtual double pathLengthBetween(double from, double to) const = 0;

    // Renders frames on demand; the generator must outlive the input. With
    // `threads` > 0, that many workers render the frames after the one asked
    // for ahead of time (the frames are the same; only the calling thread's
    // order of requests should be increasing).
    static std::unique_ptr<SequenceInput> fromGenerator(
        const simulation::SequenceGenerator& generator, int threads = 0);
    // Reads calibration.json (through the engine's calibration reader),
    // imu.txt, ground_truth.txt and frames.txt (parseSequenceTables); images
    // (and depth images) are read when asked for. Throws std::runtime_error naming the file on a
    // missing, malformed or unusable file (see parseSequenceTables).
    static std::unique_ptr<SequenceInput> loadFolder(const std::string& folder);
};

}  // namespace evaluation

#endif
