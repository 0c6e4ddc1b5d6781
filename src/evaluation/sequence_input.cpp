/*
 * Supplies an end-to-end run's inputs: calibration, IMU readings, frame times, images, depth and
 * ground truth. They come either from a simulation::SequenceGenerator, which renders frames on
 * request, or from a sequence folder whose text tables are parsed and checked up front.
 * parseSequenceTables validates imu.txt, ground_truth.txt and frames.txt and pairs each frame time
 * with a ground-truth pose. FolderInput reads calibration.json and those tables at construction,
 * and the PNG images on each call. GeneratedInput can render ahead on a thread pool, which pays
 * off when frames are asked for in increasing order.
 */
#include "evaluation/sequence_input.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <fstream>
#include <locale>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "parameters/calibration_json.hpp"
#include "parameters/command_line_parameters.hpp"
#include "simulation/camera_rig.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/thread_pool.hpp"

namespace evaluation {
namespace {

// The length of the polyline through the poses whose times lie in [from, to].
double truePathLength(const std::vector<TruePose>& poses, double from = -INFINITY, double to = INFINITY) {
    // Segments join consecutive poses that lie in the range, and poses outside it are skipped. For
    // example, poses at t = 0, 1, 2 at x = 0, 1, 3 give 3 over the whole range and 2 over [0.5,
    // 2].
    double length = 0;
    const TruePose* previous = nullptr;
    for (const TruePose& pose : poses) {
        if (pose.t < from || pose.t > to) continue;
        if (previous) length += (pose.world_p_imu - previous->world_p_imu).norm();
        previous = &pose;
    }
    return length;
}

// Holds the generator by reference, so the generator must outlive this input; IMU samples are
// copied once, and images are rendered per call.
class GeneratedInput : public SequenceInput {
public:
    GeneratedInput(const simulation::SequenceGenerator& generator, int threads) : generator_(generator) {
        for (const simulation::ImuSample& s : generator.imu()) imu_.push_back({s.t, s.gyroscope, s.accelerometer});
        if (threads > 0) {
            pool_ = util::createThreadPool(threads);
            // With workers, up to 4 frames per worker are rendered ahead; with `threads` 0 or less
            // there is no pool and images render on the caller's thread.
            ahead_ = 4 * static_cast<std::size_t>(threads);
        }
    }
    // Reset in the body so the pool is destroyed before pending_, whose buffers queued renders
    // write into, and before the members those renders reach through `this`.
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
        // Once earlier frames are dropped, a front past `frame` means a step back, and the queue
        // restarts at `frame`.
        if (!pending_.empty() && pending_.front().frame != k) pending_.clear();
        std::size_t next = pending_.empty() ? k : pending_.back().frame + 1;
        // Example with 2 threads (look-ahead 8): frame 0 queues 0 to 7, and frame 1 then finds 1
        // to 7 queued and adds 8. Asking for frame 3 after frame 5 clears the queue and queues 3
        // to 10.
        for (; next < count && next < k + ahead_; ++next) {
            auto images = std::make_shared<std::vector<cv::Mat>>();
            const int f = static_cast<int>(next);
            util::Future done = pool_->enqueue([this, f, images] { render(f, *images); });
            pending_.push_back({next, images, done});
        }
        // Reached only when `frame` lies outside the sequence; a negative one converts to a huge
        // index and queues nothing.
        if (pending_.empty() || pending_.front().frame != k) util::throwError("no frame %d", frame);
        // Waits for that frame's render; the images are moved out, so each queued frame is handed
        // over once.
        pending_.front().done.get();
        out = std::move(*pending_.front().images);
        pending_.pop_front();
    }

    bool hasDepth() const override { return generator_.parameters().depth; }

    cv::Mat depth(int frame) const override {
        cv::Mat image;
        // Depth is rendered on the caller's thread without look-ahead; without depth the returned
        // image is empty.
        if (hasDepth()) generator_.renderDepth(frame, image);
        return image;
    }

    TruePose truth(int frame) const override {
        const double t = frameTimes().at(static_cast<std::size_t>(frame));
        // Ground truth comes from the trajectory at the frame time itself, not from a table.
        const simulation::TrajectoryState s = generator_.trajectory().state(t);
        return {t, s.world_p_imu, s.world_q_imu};
    }

    double pathLength() const override { return generator_.pathLength(); }

    double pathLengthBetween(double from, double to) const override {
        std::vector<TruePose> poses;
        // The path is sampled at the IMU sample times within [from, to], so motion between the
        // range's ends and the nearest samples is left out.
        for (const simulation::ImuSample& s : generator_.imu()) {
            if (s.t < from || s.t > to) continue;
            poses.emplace_back();
            poses.back().t = s.t;
            poses.back().world_p_imu = generator_.trajectory().state(s.t).world_p_imu;
        }
        return truePathLength(poses);
    }

private:
    struct Pending {
        std::size_t frame;
        std::shared_ptr<std::vector<cv::Mat>> images;
        util::Future done;
    };

    // One image per camera, in the calibration's camera order.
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

// The numeric lines of a text (lines starting with '#' and empty ones
// skipped), each with exactly `columns` finite numbers, with their line
// numbers.
struct Table {
    std::vector<std::vector<double>> rows;
    std::vector<int> lines;
};

Table readTable(const std::string& text, const char* name, std::size_t columns) {
    Table table;
    std::istringstream file(text);
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        // Line numbers count every line, skipped ones included, so errors point at the text's own
        // lines; a line of spaces only is not skipped and fails as too short.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        // The classic locale keeps '.' as the decimal point whatever the global locale is.
        fields.imbue(std::locale::classic());
        std::vector<double> row;
        double value = 0;
        while (row.size() <= columns && fields >> value) row.push_back(value);
        // The read loop stops one value beyond `columns`, which is enough to spot an over-long
        // line. With columns 2, "0 1.5" passes. "0 1.5 2" reads three values and "0 1.5 x" stops
        // before the end, so both are refused.
        if (!fields.eof() || row.size() != columns)
            util::throwError("%s:%d: expected %zu numbers", name, number, columns);
        for (double v : row) {
            if (!std::isfinite(v)) util::throwError("%s:%d: not a finite number", name, number);
        }
        table.rows.push_back(std::move(row));
        table.lines.push_back(number);
    }
    return table;
}

// Column `column` of every row is a time that must increase from row to row.
void checkIncreasingTimes(const Table& table, std::size_t column, const char* name) {
    for (std::size_t i = 1; i < table.rows.size(); ++i) {
        const double t = table.rows[i][column], previous = table.rows[i - 1][column];
        // Equal times are refused too, so times must strictly increase.
        if (!(t > previous))
            util::throwError("%s:%d: time %.9g does not follow %.9g", name, table.lines[i], t, previous);
    }
}

// The ground-truth pose nearest `t`, when one lies within 0.1 ms (frames are
// taken at IMU sample times).
const TruePose* truthAt(const std::vector<TruePose>& truth, double t) {
    // lower_bound finds the first pose at or after t, and its predecessor wins only when strictly
    // nearer, so a tie goes to the later pose. For example, poses at 0.010 and 0.015 with t =
    // 0.01005 pick 0.010, which is 5e-5 s off and within the limit.
    const auto after = std::lower_bound(
        truth.begin(), truth.end(), t, [](const TruePose& pose, double time) { return pose.t < time; });
    const TruePose* nearest = nullptr;
    if (after != truth.end()) nearest = &*after;
    if (after != truth.begin() && (!nearest || t - (after - 1)->t < nearest->t - t)) nearest = &*(after - 1);
    // The negated comparison also gives null for a NaN time.
    if (!nearest || !(std::abs(nearest->t - t) <= 1e-4)) return nullptr;
    return nearest;
}

// Whether ground_truth.txt puts qw before qx (the order of sequences written
// before the TUM order): its first line, when a comment, names the columns.
bool scalarFirstTruth(const std::string& text) {
    // Only the first line is looked at; a header naming other columns, or no header, means TUM
    // order (tx ty tz qx qy qz qw).
    const std::string header = text.substr(0, text.find('\n'));
    return !header.empty() && header[0] == '#' && header.find("qw qx qy qz") != std::string::npos;
}

}  // namespace

SequenceTables parseSequenceTables(
    const std::string& imuText, const std::string& truthText, const std::string& framesText) {
    SequenceTables tables;
    // Rows are time, gyroscope x y z, then accelerometer x y z.
    const Table imu = readTable(imuText, "imu.txt", 7);
    checkIncreasingTimes(imu, 0, "imu.txt");
    if (imu.rows.size() < 2) util::throwError("imu.txt: fewer than two IMU samples");
    for (const auto& row : imu.rows) {
        tables.imu.push_back(
            {row[0], Eigen::Vector3d(row[1], row[2], row[3]), Eigen::Vector3d(row[4], row[5], row[6])});
    }

    const Table truth = readTable(truthText, "ground_truth.txt", 8);
    checkIncreasingTimes(truth, 0, "ground_truth.txt");
    if (truth.rows.size() < 2) util::throwError("ground_truth.txt: fewer than two poses");
    const bool scalarFirst = scalarFirstTruth(truthText);
    for (std::size_t i = 0; i < truth.rows.size(); ++i) {
        const auto& row = truth.rows[i];
        // Eigen's constructor takes (w, x, y, z): the scalar is column 4 under the old header, and
        // column 7 otherwise.
        const Eigen::Quaterniond q = scalarFirst ? Eigen::Quaterniond(row[4], row[5], row[6], row[7])
                                                 : Eigen::Quaterniond(row[7], row[4], row[5], row[6]);
        // A quaternion that normalises to nothing, or to noise.
        if (!(q.norm() > 1e-6)) util::throwError("ground_truth.txt:%d: zero quaternion", truth.lines[i]);
        // Stored normalised, so a scaled quaternion in the file still gives a unit rotation.
        tables.truth.push_back({row[0], Eigen::Vector3d(row[1], row[2], row[3]), q.normalized()});
    }

    const Table frames = readTable(framesText, "frames.txt", 2);
    if (frames.rows.empty()) util::throwError("frames.txt: no frame set");
    checkIncreasingTimes(frames, 1, "frames.txt");
    for (std::size_t k = 0; k < frames.rows.size(); ++k) {
        const double index = frames.rows[k][0], t = frames.rows[k][1];
        // Indices must run 0, 1, 2... in row order, since images and depth are looked up by frame
        // number.
        if (index != static_cast<double>(k)) {
            util::throwError("frames.txt:%d: frame set index %.9g where %zu was due", frames.lines[k], index, k);
        }
        const TruePose* pose = truthAt(tables.truth, t);
        if (!pose) util::throwError("frames.txt:%d: no ground-truth pose at frame time %.6f", frames.lines[k], t);
        tables.frameTimes.push_back(t);
        tables.frameTruth.push_back(*pose);
        // The matched pose keeps its position and orientation but takes the frame's time, which
        // may differ by up to 0.1 ms.
        tables.frameTruth.back().t = t;
    }
    return tables;
}

namespace {

// OpenCV's image reader checks a file's signature against decoder
// instances shared by every thread (ThreadSanitizer sees a write and a read
// of one decoder's memory from two reads at once): reads are serialised.
cv::Mat readImage(const std::string& path, int flags = cv::IMREAD_GRAYSCALE) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    return cv::imread(path, flags);
}

std::string readText(const std::string& path) {
    std::ifstream file(path);
    if (!file) util::throwError("cannot read %s", path.c_str());
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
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
        // calibration.json is kept as read for calibrationJson(); the cameras come from loading it
        // through the calibration loader.
        cameras_ = commandLine.cameras;
        if (cameras_.empty()) util::throwError("%s: no cameras", calibrationPath.c_str());

        SequenceTables tables;
        try {
            tables = parseSequenceTables(readText(util::joinPath(folder, "imu.txt")),
                readText(util::joinPath(folder, "ground_truth.txt")), readText(util::joinPath(folder, "frames.txt")));
        } catch (const std::runtime_error& e) {
            std::string reason = e.what();
            const std::string prefix = "Quorvane error: ";
            // The "Quorvane error: " prefix is removed from the reason before it is wrapped with
            // the folder name.
            if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
            util::throwError("sequence folder %s: %s", folder.c_str(), reason.c_str());
        }
        imu_ = std::move(tables.imu);
        truth_ = std::move(tables.truth);
        frameTimes_ = std::move(tables.frameTimes);
        frameTruth_ = std::move(tables.frameTruth);
        // Depth counts as present when depth/000000.png exists; each later frame then needs its
        // own file, or depth() throws for it.
        hasDepth_ = util::fileExists(depthPath(0));
    }

    const std::vector<api::CameraCalibration>& cameras() const override { return cameras_; }
    std::string calibrationJson() const override { return calibrationJson_; }
    const std::vector<ImuReading>& imu() const override { return imu_; }
    const std::vector<double>& frameTimes() const override { return frameTimes_; }

    void images(int frame, std::vector<cv::Mat>& out) const override {
        out.resize(cameras_.size());
        for (std::size_t c = 0; c < out.size(); ++c) {
            // Images are camN/NNNNNN.png, with N the camera index and the frame number in six
            // digits, read as grey.
            const std::string path =
                util::joinPath(util::joinPath(folder_, "cam" + std::to_string(c)), util::format("%06d.png", frame));
            out[c] = readImage(path);
            if (out[c].empty()) util::throwError("cannot read %s", path.c_str());
        }
    }

    bool hasDepth() const override { return hasDepth_; }

    cv::Mat depth(int frame) const override {
        if (!hasDepth_) return cv::Mat();
        const std::string path = depthPath(frame);
        const cv::Mat image = readImage(path, cv::IMREAD_ANYDEPTH);
        if (image.empty()) util::throwError("cannot read %s", path.c_str());
        // IMREAD_ANYDEPTH keeps 16-bit values; anything other than one 16-bit channel is refused.
        if (image.type() != CV_16UC1) util::throwError("%s: not a 16-bit grey image", path.c_str());
        return image;
    }

    // at() throws std::out_of_range for a frame outside the sequence.
    TruePose truth(int frame) const override { return frameTruth_.at(static_cast<std::size_t>(frame)); }
    // Path lengths use every ground-truth row, not only the frame poses.
    double pathLength() const override { return truePathLength(truth_); }
    double pathLengthBetween(double from, double to) const override { return truePathLength(truth_, from, to); }

private:
    std::string depthPath(int frame) const {
        return util::joinPath(util::joinPath(folder_, "depth"), util::format("%06d.png", frame));
    }

    std::string folder_;
    bool hasDepth_ = false;
    std::string calibrationJson_;
    std::vector<api::CameraCalibration> cameras_;
    std::vector<ImuReading> imu_;
    std::vector<double> frameTimes_;
    std::vector<TruePose> frameTruth_;
    std::vector<TruePose> truth_;  // at the IMU samples
};

}  // namespace

// The generator is held by reference and must outlive the returned input.
std::unique_ptr<SequenceInput> SequenceInput::fromGenerator(
    const simulation::SequenceGenerator& generator, int threads) {
    return std::make_unique<GeneratedInput>(generator, threads);
}

// Everything but images and depth is read and checked here, so a bad folder throws at once.
std::unique_ptr<SequenceInput> SequenceInput::loadFolder(const std::string& folder) {
    return std::make_unique<FolderInput>(folder);
}

}  // namespace evaluation
