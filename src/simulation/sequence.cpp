/*
 * Builds and writes synthetic stereo-inertial sequences behind the SequenceGenerator interface.
 * The constructor validates the parameters and simulates the IMU samples once. It also lists the
 * frame times, builds one renderer per camera over a shared room, and checks that every camera
 * stays inside the room whenever it is imaged. All later calls are const and leave this state
 * unchanged. A camera pose is the trajectory's IMU pose composed with that camera's fixed
 * IMU-to-camera transform. Ideal cameras are rendered in one pass; with effects, each blur sample
 * is rendered line by line and the samples are averaged, and noise streams are seeded per frame
 * and camera so images do not depend on call order or thread.
 */
#include "simulation/sequence.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "simulation/renderer.hpp"
#include "simulation/value_checks.hpp"
#include "tracker/cameras/camera.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/thread_pool.hpp"

namespace simulation {
namespace {

// SplitMix64 finaliser: spreads a counter over all 64 bits.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Binary mode keeps the text byte for byte. The stream state is checked after close so that a
// failure while flushing is also reported.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    file.close();
    if (!file) util::throwError("cannot write %s", path.c_str());
}

// Every member is filled in the constructor and never changed afterwards, which is what lets
// render and renderDepth run from several threads at once.
class SequenceGeneratorImpl : public SequenceGenerator {
public:
    SequenceGeneratorImpl(const SequenceParameters& parameters, std::shared_ptr<const Room> room)
        : parameters_(parameters), trajectory_(parameters.trajectory) {
        requirePositive(parameters.duration, "duration");
        requirePositive(parameters.frameRate, "frameRate");
        requirePositive(parameters.imuRate, "imuRate");
        requirePositive(parameters.gravity, "gravity");
        requireNonNegative(parameters.imageNoiseStd, "imageNoiseStd");
        if (parameters.cameras.empty()) throw std::invalid_argument("cameras: at least one camera is needed");
        // Written as a negated comparison so that a NaN offset, whose comparison is false, is
        // rejected too. Example: at 20 Hz the interval is 0.05 s, so 0.05 fails and 0.049 passes.
        if (!(std::abs(parameters.cameraTimeOffset) < 1 / parameters.frameRate)) {
            throw std::invalid_argument(
                util::format("cameraTimeOffset = %g, must be finite and shorter than the frame interval",
                    parameters.cameraTimeOffset));
        }
        // The rig's calibration states the offset the way the engine reads it.
        for (api::CameraCalibration& camera : parameters_.cameras) {
            camera.imuToCameraShiftSeconds = 0.0 - parameters.cameraTimeOffset;  // +0 for no offset
        }
        checkEffects(parameters);
        requireNonNegative(parameters.trajectory.restSeconds, "trajectory.restSeconds");
        requireNonNegative(parameters.trajectory.rampSeconds, "trajectory.rampSeconds");
        if (!std::isfinite(parameters.trajectory.liftHeight)) {
            throw std::invalid_argument(
                "trajectory.liftHeight = " + std::to_string(parameters.trajectory.liftHeight) + ", must be finite");
        }
        // A lift duration only matters when there is a lift, so a zero height accepts any
        // liftSeconds.
        if (parameters.trajectory.liftHeight != 0) {
            requirePositive(parameters.trajectory.liftSeconds, "trajectory.liftSeconds");
        }

        // The IMU samples are drawn once here, so every accessor and the written files see the
        // same noisy samples for a given seed.
        imu_ = simulateImu(trajectory_, parameters.imuNoise, parameters.imuRate, parameters.duration,
            parameters.gravity, parameters.seed);
        // Frame k is at k / frameRate, stopping at the first time within 1e-9 s of the duration.
        // Example: duration 20 at 20 Hz breaks at k = 400 (t = 20), giving 400 frames from 0 to
        // 19.95. The tolerance keeps out a frame whose time lands a rounding error below the
        // duration.
        for (long k = 0;; ++k) {
            const double t = static_cast<double>(k) / parameters.frameRate;
            if (t >= parameters.duration - 1e-9) break;
            frameTimes_.push_back(t);
        }

        // A caller-supplied room takes precedence; otherwise the room is built from the photo
        // directory. room_ is kept so that the shared room outlives the renderers built on it.
        room_ = room ? std::move(room) : buildPhotoRoom(parameters.room, parameters.photoDirectory);
        for (const api::CameraCalibration& calibration : parameters.cameras) {
            imu_T_cameras_.push_back(imuToCameraPose(calibration));
            // The camera model is only needed to build the renderer. renderers_ and imu_T_cameras_
            // are filled in calibration order, so index c means the same camera in both.
            const auto camera = tracker::Camera::build(calibration, calibration.imageWidth, calibration.imageHeight);
            renderers_.push_back(Renderer::build(room_, *camera));
        }
        // Every frame must be renderable: all camera centres inside the room
        // at the frame time and at the ends of its readout and exposure.
        for (double stamp : frameTimes_) {
            const double frameTime = stamp + parameters.cameraTimeOffset;
            for (size_t c = 0; c < renderers_.size(); ++c) {
                // Line times span frameTime ± readout/2, and blur samples reach a further
                // exposure/2 around each line, so ± (readout + exposure)/2 bounds every instant
                // rendered. Example: readout 0.02 and exposure 0.01 give 0.015 s either side.
                const double reach =
                    0.5 * (parameters.cameras[c].shutterRollTimeSeconds + parameters.effects.exposureSeconds);
                const std::vector<double> times = reach > 0
                    ? std::vector<double>{frameTime - reach, frameTime, frameTime + reach}
                    : std::vector<double>{frameTime};
                for (double t : times) {
                    const Eigen::Vector3d p = cameraPose(static_cast<int>(c), t).translation;
                    // The inequalities are strict, and a NaN coordinate fails them as well.
                    if (!(p.array() > room_->min().array()).all() || !(p.array() < room_->max().array()).all()) {
                        throw std::invalid_argument(
                            util::format("trajectory: camera %zu is outside the room at t = %.3f s (%.3f, %.3f, %.3f)",
                                c, t, p.x(), p.y(), p.z()));
                    }
                }
            }
        }
    }

    const SequenceParameters& parameters() const override { return parameters_; }
    const Trajectory& trajectory() const override { return trajectory_; }
    const std::vector<ImuSample>& imu() const override { return imu_; }
    const std::vector<double>& frameTimes() const override { return frameTimes_; }

    util::SE3 cameraPose(int camera, double t) const override {
        const TrajectoryState s = trajectory_.state(t);
        const util::SE3 world_T_imu(s.world_p_imu, s.world_q_imu);
        // at() throws std::out_of_range for a camera index outside the rig.
        return world_T_imu * imu_T_cameras_.at(static_cast<size_t>(camera));
    }

    void render(int frame, int camera, cv::Mat& image) const override {
        // The image shows the scene at IMU time stamp + cameraTimeOffset, which matches the
        // negated shift written into the calibration.
        const double t = frameTimes_.at(static_cast<size_t>(frame)) + parameters_.cameraTimeOffset;
        const Renderer& renderer = *renderers_.at(static_cast<size_t>(camera));
        if (!idealCamera(camera)) {
            renderWithEffects(frame, camera, t, renderer, image);
            return;
        }
        renderer.render(cameraPose(camera, t), image);
        if (parameters_.imageNoiseStd <= 0) return;
        // The noise generator is reseeded from the seed, frame and camera on every call, so the
        // same frame always gets the same noise.
        GaussianNoise noise(pixelNoiseSeed(frame, camera));
        for (int v = 0; v < image.rows; ++v) {
            uint8_t* row = image.ptr<uint8_t>(v);
            for (int u = 0; u < image.cols; ++u) {
                const double value = row[u] + parameters_.imageNoiseStd * noise.next();
                // Rounding comes before clamping. Example: 254.6 plus a draw of 1.2 is 255.8,
                // rounds to 256 and is clipped to 255; a result of -0.4 rounds to 0.
                row[u] = static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::round(value))));
            }
        }
    }

    void renderDepth(int frame, cv::Mat& depth) const override {
        const double t = frameTimes_.at(static_cast<size_t>(frame));
        cv::Mat metres;
        renderers_.at(0)->renderDepth(cameraPose(0, t), metres);
        depth.create(metres.rows, metres.cols, CV_16UC1);
        for (int v = 0; v < metres.rows; ++v) {
            const float* in = metres.ptr<float>(v);
            uint16_t* out = depth.ptr<uint16_t>(v);
            for (int u = 0; u < metres.cols; ++u) {
                // Example: 1.2345 m divided by 0.001 gives 1234.5, which rounds to 1235. Values
                // above 65.535 m are clipped to 65535. Zero, negative and NaN give 0, because
                // units > 0 is false for them.
                const double units = std::round(static_cast<double>(in[u]) / kDepthScale);
                // Not a number (never expected) gives "no depth", not a wall.
                out[u] = units > 0 ? static_cast<uint16_t>(std::min(units, 65535.0)) : 0;
            }
        }
    }

    // Sums the chords between positions at consecutive IMU sample times, so a curved path reads
    // slightly shorter than its arc. Relies on imu_ holding at least one sample.
    double pathLength() const override {
        double length = 0;
        Eigen::Vector3d previous = trajectory_.state(imu_.front().t).world_p_imu;
        for (size_t i = 1; i < imu_.size(); ++i) {
            const Eigen::Vector3d p = trajectory_.state(imu_[i].t).world_p_imu;
            length += (p - previous).norm();
            previous = p;
        }
        return length;
    }

    // Directories and all text files are written serially before any rendering starts. Only the
    // image tasks run on the pool.
    void write(const std::string& folder, int threads) const override {
        if (threads < 1) throw std::invalid_argument("threads = " + std::to_string(threads) + ", must be at least 1");
        const size_t cameraCount = renderers_.size();
        for (size_t c = 0; c < cameraCount; ++c) {
            const std::string directory = util::joinPath(folder, "cam" + std::to_string(c));
            if (!util::createDirectories(directory)) util::throwError("cannot create directory %s", directory.c_str());
        }
        const std::string depthDirectory = util::joinPath(folder, "depth");
        if (parameters_.depth && !util::createDirectories(depthDirectory)) {
            util::throwError("cannot create directory %s", depthDirectory.c_str());
        }
        writeText(util::joinPath(folder, "calibration.json"), calibrationJson(parameters_.cameras));

        std::string imu = "# t gx gy gz ax ay az\n";
        std::string bias = "# t bgx bgy bgz bax bay baz\n";
        std::string truth = "# t x y z qx qy qz qw\n";
        for (const ImuSample& s : imu_) {
            // Times are printed to the microsecond; %.15g keeps the readings close to full double
            // precision.
            imu += util::format("%.6f %.15g %.15g %.15g %.15g %.15g %.15g\n", s.t, s.gyroscope.x(), s.gyroscope.y(),
                s.gyroscope.z(), s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z());
            bias += util::format("%.6f %.15g %.15g %.15g %.15g %.15g %.15g\n", s.t, s.gyroBias.x(), s.gyroBias.y(),
                s.gyroBias.z(), s.accBias.x(), s.accBias.y(), s.accBias.z());
            // Ground truth is sampled at the IMU times, one pose per IMU line, not at the frame
            // times.
            const TrajectoryState state = trajectory_.state(s.t);
            const Eigen::Vector3d& p = state.world_p_imu;
            const Eigen::Quaterniond& q = state.world_q_imu;
            truth += util::format("%.6f %.15g %.15g %.15g %.15g %.15g %.15g %.15g\n", s.t, p.x(), p.y(), p.z(), q.x(),
                q.y(), q.z(), q.w());
        }
        writeText(util::joinPath(folder, "imu.txt"), imu);
        writeText(util::joinPath(folder, "imu_bias.txt"), bias);
        writeText(util::joinPath(folder, "ground_truth.txt"), truth);
        std::string frames = "# index t\n";
        for (size_t k = 0; k < frameTimes_.size(); ++k) frames += util::format("%zu %.6f\n", k, frameTimes_[k]);
        writeText(util::joinPath(folder, "frames.txt"), frames);

        const auto pool = util::createThreadPool(threads);
        std::vector<util::Future> futures;
        for (size_t k = 0; k < frameTimes_.size(); ++k) {
            // Each task renders every camera of one frame set, reusing one Mat. It captures folder
            // by reference, which relies on every task finishing before write returns. PNG
            // compression level 1 favours speed over file size.
            futures.push_back(pool->enqueue([this, k, cameraCount, &folder] {
                cv::Mat image;
                const std::vector<int> options{cv::IMWRITE_PNG_COMPRESSION, 1};
                for (size_t c = 0; c < cameraCount; ++c) {
                    render(static_cast<int>(k), static_cast<int>(c), image);
                    const std::string path = util::joinPath(folder, util::format("cam%zu/%06zu.png", c, k));
                    if (!cv::imwrite(path, image, options)) util::throwError("cannot write %s", path.c_str());
                }
                if (!parameters_.depth) return;
                // renderDepth recreates image as a 16-bit single-channel Mat, so the buffer from
                // the grey renders can be reused here.
                renderDepth(static_cast<int>(k), image);
                const std::string path = util::joinPath(folder, util::format("depth/%06zu.png", k));
                if (!cv::imwrite(path, image, options)) util::throwError("cannot write %s", path.c_str());
            }));
        }
        // Every task is waited for before any get, so no task still uses folder or this if a get
        // throws and write unwinds.
        for (const util::Future& future : futures) future.wait();
        for (const util::Future& future : futures) future.get();
    }

private:
    // Each range is written as a positive condition, so NaN values fail it as well. The message
    // names the field, its value and the allowed range.
    static void checkEffects(const SequenceParameters& parameters) {
        const double frameInterval = 1 / parameters.frameRate;
        const auto check = [](bool ok, const std::string& name, double value, const char* constraint) {
            if (!ok) throw std::invalid_argument(util::format("%s = %g, %s", name.c_str(), value, constraint));
        };
        for (size_t c = 0; c < parameters.cameras.size(); ++c) {
            const double readout = parameters.cameras[c].shutterRollTimeSeconds;
            check(readout >= 0 && readout < frameInterval, util::format("cameras[%zu].shutterRollTimeSeconds", c),
                readout, "must be at least 0 and shorter than the frame interval");
        }
        const CameraEffects& e = parameters.effects;
        check(e.exposureSeconds >= 0 && e.exposureSeconds < frameInterval, "effects.exposureSeconds", e.exposureSeconds,
            "must be at least 0 and shorter than the frame interval");
        // Passed to check as a double, so the count prints through %g like the other values.
        check(e.blurSamples >= 1 && e.blurSamples <= 64, "effects.blurSamples", e.blurSamples, "must be 1 to 64");
        check(e.brightnessAmplitude >= 0 && e.brightnessAmplitude < 1, "effects.brightnessAmplitude",
            e.brightnessAmplitude, "must be at least 0 and below 1");
        check(std::isfinite(e.brightnessPeriod) && e.brightnessPeriod > 0, "effects.brightnessPeriod",
            e.brightnessPeriod, "must be positive");
        check(std::isfinite(e.brightnessPhase), "effects.brightnessPhase", e.brightnessPhase, "must be finite");
        check(e.gainNoiseStd >= 0 && e.gainNoiseStd < 0.5, "effects.gainNoiseStd", e.gainNoiseStd,
            "must be at least 0 and below 0.5");
    }

    uint64_t pixelNoiseSeed(int frame, int camera) const {
        // frame * 64 + camera is distinct for each (frame, camera) pair while camera is below 64.
        // Example: frame 3, camera 1 gives 193. The value is then mixed with the seed and mixed
        // again.
        return mix(parameters_.seed ^ mix(static_cast<uint64_t>(frame) * 64 + static_cast<uint64_t>(camera)));
    }

    // The camera as the default sequence has it: global shutter, instantaneous
    // exposure, constant brightness.
    bool idealCamera(int camera) const {
        // CameraEffects::none does not look at blurSamples, brightnessPeriod or brightnessPhase:
        // with no exposure and zero amplitude they change nothing.
        return parameters_.effects.none() &&
            parameters_.cameras.at(static_cast<size_t>(camera)).shutterRollTimeSeconds == 0;
    }

    // The brightness factor of a frame (see CameraEffects).
    double brightness(int frame, int camera, double t) const {
        const CameraEffects& e = parameters_.effects;
        // Example: amplitude 0.1, period 8 s, phase 0 and t = 2 s give sin(pi/2) = 1, so the gain
        // is 1.1.
        double gain = 1 + e.brightnessAmplitude * std::sin(2 * M_PI * t / e.brightnessPeriod + e.brightnessPhase);
        if (e.gainNoiseStd > 0) {
            // A stream of its own, apart from the pixel noise's.
            GaussianNoise jitter(mix(~pixelNoiseSeed(frame, camera)));
            // Clamped at 0 so that a draw far below the mean cannot make the gain negative.
            gain *= std::max(0.0, 1 + e.gainNoiseStd * jitter.next());
        }
        return gain;
    }

    // Rolling shutter, motion blur and brightness: the lines of each blur
    // sample rendered at their own times, averaged, scaled, with pixel noise,
    // rounded and clipped.
    void renderWithEffects(int frame, int camera, double t, const Renderer& renderer, cv::Mat& image) const {
        const api::CameraCalibration& calibration = parameters_.cameras.at(static_cast<size_t>(camera));
        const CameraEffects& e = parameters_.effects;
        const bool byColumn = calibration.rollingShutterLeftToRight;
        // Lines are columns with a left-to-right shutter, rows otherwise; poses holds one pose per
        // line.
        const int lines = byColumn ? calibration.imageWidth : calibration.imageHeight;
        const double readout = calibration.shutterRollTimeSeconds;
        // Without an exposure a single sample is taken, whatever blurSamples says.
        const int samples = e.exposureSeconds > 0 ? e.blurSamples : 1;
        std::vector<util::SE3> poses(static_cast<size_t>(lines));
        cv::Mat sum, sample;
        for (int s = 0; s < samples; ++s) {
            // Sample centres split the exposure evenly. Example: 0.01 s and 5 samples give offsets
            // -0.004, -0.002, 0, 0.002 and 0.004 s.
            const double offset = e.exposureSeconds * ((s + 0.5) / samples - 0.5);
            for (int i = 0; i < lines; ++i) {
                // Example: a readout of 0.02 s over 480 rows puts row 0 at about t - 0.00998 s and
                // row 479 at about t + 0.00998 s.
                const double lineTime = t + readout * ((i + 0.5) / lines - 0.5);
                poses[static_cast<size_t>(i)] = cameraPose(camera, lineTime + offset);
            }
            renderer.renderLines(poses, byColumn, sample);
            if (s == 0) {
                // The first sample is cloned so that sum owns its own buffer rather than sharing
                // sample's, which the next renderLines call writes into.
                sum = sample.clone();
            } else {
                sum += sample;
            }
        }
        // Dividing by samples turns the float sum into the mean before the brightness gain is
        // applied.
        const double scale = brightness(frame, camera, t) / samples;
        const bool noisy = parameters_.imageNoiseStd > 0;
        // Seeded like the ideal path, so the same frame and camera get the same noise stream with
        // effects on or off.
        GaussianNoise noise(pixelNoiseSeed(frame, camera));
        image.create(sum.rows, sum.cols, CV_8UC1);
        for (int v = 0; v < image.rows; ++v) {
            const float* in = sum.ptr<float>(v);
            uint8_t* out = image.ptr<uint8_t>(v);
            for (int u = 0; u < image.cols; ++u) {
                double value = scale * in[u];
                if (noisy) value += parameters_.imageNoiseStd * noise.next();
                out[u] = static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::round(value))));
            }
        }
    }

    // A copy in which each camera's imuToCameraShiftSeconds has been rewritten from
    // cameraTimeOffset.
    SequenceParameters parameters_;
    Trajectory trajectory_;
    std::vector<ImuSample> imu_;
    std::vector<double> frameTimes_;
    std::shared_ptr<const Room> room_;
    std::vector<util::SE3> imu_T_cameras_;
    std::vector<std::unique_ptr<Renderer>> renderers_;
};

}  // namespace

// The constructor performs all validation, so invalid parameters throw std::invalid_argument and
// no generator is returned.
std::unique_ptr<SequenceGenerator> SequenceGenerator::build(
    const SequenceParameters& parameters, std::shared_ptr<const Room> room) {
    return std::make_unique<SequenceGeneratorImpl>(parameters, std::move(room));
}

}  // namespace simulation
