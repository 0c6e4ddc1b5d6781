#include "evaluation/sequence_input.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <fstream>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "parameters/calibration_json.hpp"
#include "parameters/command_line_parameters.hpp"
#include "simulation/camera_rig.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/thread_pool.hpp"

namespace evaluation {
namespace {

double truePathLength(const std::vector<TruePose>& poses) {
    double length = 0;
    for (std::size_t i = 1; i < poses.size(); ++i) length += (poses[i].world_p_imu - poses[i - 1].world_p_imu).norm();
    return length;
}

class GeneratedInput : public SequenceInput {
public:
    GeneratedInput(const simulation::SequenceGenerator& generator, int threads) : generator_(generator) {
        for (const simulation::ImuSample& s : generator.imu()) imu_.push_back({s.t, s.gyroscope, s.accelerometer});
        if (threads > 0) {
            pool_ = util::createThreadPool(threads);
            ahead_ = 4 * static_cast<std::size_t>(threads);
        }
    }
    ~GeneratedInput() override { pool_.reset(); }

    const std::vector<api::CameraCalibration>& cameras() const override { return generator_.parameters().cameras; }
    std::string calibrationJson() const override { return simulation::calibrationJson(cameras()); }
    const std::vector<ImuReading>& imu() const override { return imu_; }
    const std::vector<double>& frameTimes() const override { return generator_.frameTimes(); }

    void images(int frame, std::vector<cv::Mat>& out) const override {
        if (!pool_) {
            render(frame, out);
            return;
        }
        // Frames from `frame` on, up to the look-ahead, are rendered (or
        // queued) on the workers; earlier ones are forgotten.
        const std::size_t count = frameTimes().size();
        const std::size_t k = static_cast<std::size_t>(frame);
        while (!pending_.empty() && pending_.front().frame < k) pending_.pop_front();
        if (!pending_.empty() && pending_.front().frame != k) pending_.clear();
        std::size_t next = pending_.empty() ? k : pending_.back().frame + 1;
        for (; next < count && next < k + ahead_; ++next) {
            auto images = std::make_shared<std::vector<cv::Mat>>();
            const int f = static_cast<int>(next);
            util::Future done = pool_->enqueue([this, f, images] { render(f, *images); });
            pending_.push_back({next, images, done});
        }
        if (pending_.empty() || pending_.front().frame != k) util::throwError("no frame %d", frame);
        pending_.front().done.get();
        out = std::move(*pending_.front().images);
        pending_.pop_front();
    }

    TruePose truth(int frame) const override {
        const double t = frameTimes().at(static_cast<std::size_t>(frame));
        const simulation::TrajectoryState s = generator_.trajectory().state(t);
        return {t, s.world_p_imu, s.world_q_imu};
    }

    double pathLength() const override { return generator_.pathLength(); }

private:
    struct Pending {
        std::size_t frame;
        std::shared_ptr<std::vector<cv::Mat>> images;
        util::Future done;
    };

    void render(int frame, std::vector<cv::Mat>& out) const {
        out.resize(cameras().size());
        for (std::size_t c = 0; c < out.size(); ++c) generator_.render(frame, static_cast<int>(c), out[c]);
    }

    const simulation::SequenceGenerator& generator_;
    std::vector<ImuReading> imu_;
    std::unique_ptr<util::Processor> pool_;
    std::size_t ahead_ = 0;
    mutable std::deque<Pending> pending_;
};

// The numeric lines of a text file (lines starting with '#' skipped), each
// with exactly `columns` numbers.
std::vector<std::vector<double>> readTable(const std::string& path, std::size_t columns) {
    std::ifstream file(path);
    if (!file) util::throwError("cannot read %s", path.c_str());
    std::vector<std::vector<double>> rows;
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::vector<double> row;
        double value = 0;
        while (fields >> value) row.push_back(value);
        if (!fields.eof() || row.size() != columns) {
            util::throwError("%s:%d: expected %zu numbers", path.c_str(), number, columns);
        }
        rows.push_back(row);
    }
    return rows;
}

class FolderInput : public SequenceInput {
public:
    explicit FolderInput(const std::string& folder) : folder_(folder) {
        const std::string calibrationPath = util::joinPath(folder, "calibration.json");
        std::ifstream file(calibrationPath);
        if (!file) util::throwError("cannot read %s", calibrationPath.c_str());
        std::ostringstream text;
        text << file.rdbuf();
        calibrationJson_ = text.str();
        std::istringstream calibration(calibrationJson_);
        CommandLineParameters commandLine(0, nullptr, true);
        odometry::loadCalibrationJson(commandLine, calibration);
        cameras_ = commandLine.cameras;
        if (cameras_.empty()) util::throwError("%s: no cameras", calibrationPath.c_str());

        for (const auto& row : readTable(util::joinPath(folder, "imu.txt"), 7)) {
            imu_.push_back({row[0], Eigen::Vector3d(row[1], row[2], row[3]), Eigen::Vector3d(row[4], row[5], row[6])});
        }
        std::vector<TruePose> truth;
        for (const auto& row : readTable(util::joinPath(folder, "ground_truth.txt"), 8)) {
            truth.push_back({row[0], Eigen::Vector3d(row[1], row[2], row[3]),
                Eigen::Quaterniond(row[4], row[5], row[6], row[7]).normalized()});
        }
        pathLength_ = truePathLength(truth);
        for (const auto& row : readTable(util::joinPath(folder, "frames.txt"), 2)) {
            const double t = row[1];
            frameTimes_.push_back(t);
            // The pose sample nearest the frame time; frames are taken at IMU sample times.
            const auto after = std::lower_bound(
                truth.begin(), truth.end(), t, [](const TruePose& pose, double time) { return pose.t < time; });
            const TruePose* nearest = nullptr;
            if (after != truth.end()) nearest = &*after;
            if (after != truth.begin() && (!nearest || t - (after - 1)->t < nearest->t - t)) nearest = &*(after - 1);
            if (!nearest || std::abs(nearest->t - t) > 1e-4) {
                util::throwError("%s: no ground-truth pose at frame time %.6f", folder.c_str(), t);
            }
            frameTruth_.push_back(*nearest);
            frameTruth_.back().t = t;
        }
    }

    const std::vector<api::CameraCalibration>& cameras() const override { return cameras_; }
    std::string calibrationJson() const override { return calibrationJson_; }
    const std::vector<ImuReading>& imu() const override { return imu_; }
    const std::vector<double>& frameTimes() const override { return frameTimes_; }

    void images(int frame, std::vector<cv::Mat>& out) const override {
        out.resize(cameras_.size());
        for (std::size_t c = 0; c < out.size(); ++c) {
            const std::string path =
                util::joinPath(util::joinPath(folder_, "cam" + std::to_string(c)), util::format("%06d.png", frame));
            out[c] = cv::imread(path, cv::IMREAD_GRAYSCALE);
            if (out[c].empty()) util::throwError("cannot read %s", path.c_str());
        }
    }

    TruePose truth(int frame) const override { return frameTruth_.at(static_cast<std::size_t>(frame)); }
    double pathLength() const override { return pathLength_; }

private:
    std::string folder_;
    std::string calibrationJson_;
    std::vector<api::CameraCalibration> cameras_;
    std::vector<ImuReading> imu_;
    std::vector<double> frameTimes_;
    std::vector<TruePose> frameTruth_;
    double pathLength_ = 0;
};

}  // namespace

std::unique_ptr<SequenceInput> SequenceInput::fromGenerator(
    const simulation::SequenceGenerator& generator, int threads) {
    return std::make_unique<GeneratedInput>(generator, threads);
}

std::unique_ptr<SequenceInput> SequenceInput::loadFolder(const std::string& folder) {
    return std::make_unique<FolderInput>(folder);
}

}  // namespace evaluation
