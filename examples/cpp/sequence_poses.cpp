// Runs the engine on a sequence folder through its public interface and
// prints the pose of every frame output, one line per frame:
//
//     sequence_poses SEQUENCE_FOLDER CONFIGURATION_YAML > trajectory.txt
//
// The folder holds calibration.json, imu.txt (`t gx gy gz ax ay az`: seconds,
// rad/s, m/s²), frames.txt (`index t`) and the stereo images
// cam0/NNNNNN.png and cam1/NNNNNN.png; quorvane_simulate writes such folders.
// The engine is built from the calibration and the configuration, fed the IMU
// samples in time order and each stereo frame once the IMU reaches its time,
// and reports one output per frame, tagged with the frame's index.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <locale>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/imgcodecs.hpp>
#include <quorvane/output.hpp>
#include <quorvane/types.hpp>
#include <quorvane/vio.hpp>

namespace {

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The rows of a whitespace-separated table of numbers; empty lines and lines
// starting with '#' are skipped.
std::vector<std::vector<double>> readTable(const std::string& path, std::size_t columns) {
    std::istringstream text(readFile(path));
    std::vector<std::vector<double>> rows;
    std::string line;
    while (std::getline(text, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        fields.imbue(std::locale::classic());
        std::vector<double> row(columns);
        for (double& value : row) {
            if (!(fields >> value)) throw std::runtime_error(path + ": bad line: " + line);
        }
        rows.push_back(row);
    }
    return rows;
}

cv::Mat readGrayImage(const std::string& folder, int camera, int frame) {
    char name[32];
    std::snprintf(name, sizeof(name), "/cam%d/%06d.png", camera, frame);
    const cv::Mat image = cv::imread(folder + name, cv::IMREAD_GRAYSCALE);
    if (image.empty()) throw std::runtime_error("cannot read " + folder + name);
    return image;
}

// One line of the trajectory: time (s), the IMU's position in the world (m)
// and its orientation, the rotation from IMU to world coordinates, in the
// TUM order (quaternion x, y, z, w), as quorvane_run writes trajectory.txt.
void printPose(const quorvane::Pose& pose) {
    const quorvane::Vector3d& p = pose.position;
    const quorvane::Quaternion& q = pose.orientation;
    std::printf("%.6f %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", pose.time, p.x, p.y, p.z, q.x, q.y, q.z, q.w);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: sequence_poses SEQUENCE_FOLDER CONFIGURATION_YAML\n";
        return 2;
    }
    const std::string folder = argv[1];
    try {
        const std::vector<std::vector<double>> imu = readTable(folder + "/imu.txt", 7);
        const std::vector<std::vector<double>> frames = readTable(folder + "/frames.txt", 2);

        std::unique_ptr<quorvane::Vio> vio = quorvane::Vio::builder()
                                                 .setCalibrationJSON(readFile(folder + "/calibration.json"))
                                                 .setConfigurationYAML(readFile(argv[2]))
                                                 .build();

        // The latest output of each frame, by tag. The callback runs on the
        // engine's output thread unless the configuration delivers outputs
        // on the caller's thread (`asyncOutputs: false`): guard what it
        // shares. Outputs come from a bounded pool, so keep copies of what
        // is needed, not the outputs themselves.
        std::mutex mutex;
        std::vector<quorvane::Pose> poses(frames.size());
        std::vector<bool> hasPose(frames.size(), false);
        vio->setOutputCallback([&](std::shared_ptr<const quorvane::VioOutput> output) {
            std::lock_guard<std::mutex> lock(mutex);
            if (output->tag < 0 || static_cast<std::size_t>(output->tag) >= poses.size()) return;
            poses[output->tag] = output->pose;
            hasPose[output->tag] = true;
        });

        // The input operations are called from this one thread; the engine
        // copies what it keeps of the images during the call.
        std::size_t next = 0;
        for (const std::vector<double>& s : imu) {
            for (; next < frames.size() && frames[next][1] <= s[0]; ++next) {
                const int tag = static_cast<int>(next);
                const cv::Mat left = readGrayImage(folder, 0, tag), right = readGrayImage(folder, 1, tag);
                if (left.size() != right.size()) throw std::runtime_error("stereo images of different sizes");
                vio->addStereoFrames(
                    frames[next][1], left.cols, left.rows, left.data, right.data, quorvane::ColorFormat::GRAY, tag);
            }
            vio->addGyro(s[0], {s[1], s[2], s[3]});
            vio->addAcc(s[0], {s[4], s[5], s[6]});
        }
        // Destroying the engine shuts it down: its threads are joined and no
        // callback runs afterwards (outputs still queued for an output
        // thread are discarded; here there is none).
        vio.reset();

        std::printf("# t x y z qx qy qz qw (TUM order; world_T_imu of each frame output)\n");
        for (std::size_t k = 0; k < poses.size(); ++k) {
            if (hasPose[k]) printPose(poses[k]);
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
