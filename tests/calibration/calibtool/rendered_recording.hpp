// A rendered stereo recording of an AprilGrid in the engine's recording
// format, written by the engine's recorder: two pinhole-radtan cameras 8 cm
// apart (camera 1 turned slightly), 480 × 360 grey images of a 5 × 4 grid of
// 5 cm tags (spacing 0.3, the shorthand "aprilgrid-5x4" with size 0.05) in
// 12 views at 10 Hz, stored losslessly, and a still IMU at 100 Hz so that
// the recording is IMU-capable.
#ifndef QUORVANE_TESTS_CALIBRATION_CALIBTOOL_RENDERED_RECORDING_HPP
#define QUORVANE_TESTS_CALIBRATION_CALIBTOOL_RENDERED_RECORDING_HPP

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "calibration/calibcore/calibration/aprilgrid_scene.hpp"
#include "parameters/parameters.hpp"
#include "quorvane/types.hpp"
#include "recorder/recorder.hpp"

namespace calibtool_test {

// Every rendered image, for both cameras, has this size.
constexpr int kRigWidth = 480, kRigHeight = 360;
const test::AprilGridSpec kRigGrid{5, 4, 0.05, 0.3};

struct StereoRig {
    // Indexed by camera number; writeRenderedRecording renders camera c with cameras[c].
    std::vector<calibcore::CameraModelVariant> cameras;
    // Camera 1's pose in camera 0's frame.
    util::SE3 T_c0_c1;
};

// Builds a model by name and fills it with `values`; the Map only views the vector, so its size
// must match the model's parameter count.
inline calibcore::CameraModelVariant radtanCamera(const std::vector<double>& values) {
    calibcore::CameraModelVariant model = calibcore::camera_model_from_name("pinhole-radtan8");
    model.set_parameter_vector(Eigen::Map<const Eigen::VectorXd>(values.data(), Eigen::Index(values.size())));
    return model;
}

inline StereoRig stereoRig() {
    StereoRig rig;
    rig.cameras = {radtanCamera({300, 301, 240.5, 180.2, 0.05, -0.02, 0.001, -0.001, 0.01, 0, 0, 0}),
        radtanCamera({305, 304, 238.0, 181.5, -0.03, 0.01, 0.0005, 0.0008, 0, 0, 0, 0})};
    // Camera 1 sits 8 cm along camera 0's x axis; the product applies the -0.01 rad turn about x
    // first, then 0.03 rad about y.
    rig.T_c0_c1 = util::SE3(Eigen::Vector3d(0.08, 0.003, -0.002),
        Eigen::Quaterniond(
            Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(-0.01, Eigen::Vector3d::UnitX())));
    return rig;
}

// Keeps the high byte of each 16-bit sample, e.g. 0x7F80 becomes 0x7F; the image is indexed (x,
// y), the cv::Mat (row, column).
inline cv::Mat highByteMat(const calibcore::ManagedImage<std::uint16_t>& image) {
    cv::Mat grey(int(image.height()), int(image.width()), CV_8UC1);
    for (int y = 0; y < grey.rows; ++y) {
        for (int x = 0; x < grey.cols; ++x) grey.at<std::uint8_t>(y, x) = std::uint8_t(image(x, y) >> 8);
    }
    return grey;
}

// The input frames point at the matrices' pixel data, so `images` and `frames` must stay alive
// until recordFrameSet returns.
inline void recordStereoFrame(recorder::Recorder& recorder, double time, const std::vector<cv::Mat>& images) {
    std::vector<quorvane::InputFrame> frames(images.size());
    for (std::size_t c = 0; c < frames.size(); ++c) {
        frames[c].data = images[c].data;
        frames[c].width = images[c].cols;
        frames[c].height = images[c].rows;
        frames[c].colorFormat = quorvane::ColorFormat::GRAY;
    }
    quorvane::InputFrameSet frameSet;
    frameSet.frames = frames.data();
    frameSet.frameCount = frames.size();
    frameSet.time = time;
    recorder.recordFrameSet(frameSet, 10);
}

// Writes the recording into `folder` (which must exist) and returns the rig;
// a recorder failure throws std::runtime_error.
inline StereoRig writeRenderedRecording(const std::string& folder) {
    struct View {
        double distance, tilt_x, tilt_y, roll, shift_x, shift_y;
    };
    // Each view is distance, tilt about x and y, roll and an in-plane shift of the grid, chosen to
    // put the grid at varied angles and image positions.
    const View views[] = {
        {0.45, 0, 0, 0, 0, 0},
        {0.40, 0.4, 0, 0.1, -0.05, -0.04},
        {0.40, -0.4, 0, -0.1, 0.05, 0.04},
        {0.42, 0, 0.45, 0.2, 0.05, -0.04},
        {0.42, 0, -0.45, -0.2, -0.05, 0.04},
        {0.50, 0.3, 0.3, 0.5, 0, 0},
        {0.38, -0.3, 0.3, -0.4, -0.04, -0.04},
        {0.38, 0.3, -0.3, 0.3, 0.04, 0.04},
        {0.55, 0.5, 0.2, 0, 0.07, 0},
        {0.55, -0.2, -0.5, 0.6, -0.07, 0},
        {0.45, 0.2, -0.2, -0.6, 0, -0.06},
        {0.45, 0.1, 0.1, 0, 0, 0.05},
    };
    const StereoRig rig = stereoRig();
    test::AprilGridRender render;
    render.grid = kRigGrid;
    render.samples = 2;
    render.blur_sigma = 0.6;
    render.noise_sigma = 1.0;
    odometry::Parameters parameters;
    parameters.odometry.recordingColorCodec = "ffv1";
    parameters.odometry.recordingPixelFormat = "gray";
    parameters.odometry.recordingUseWriteBuffer = false;
    {
        auto recorder = recorder::Recorder::build(folder, parameters);
        int frame = 0;
        for (const View& v : views) {
            util::SE3 T_c0_t = test::gridView(kRigGrid, v.distance, Eigen::Vector3d(v.tilt_x, v.tilt_y, 0), v.roll);
            T_c0_t.translation += Eigen::Vector3d(v.shift_x, v.shift_y, 0);
            // Camera 1 sees the target through the inverse of its pose in camera 0's frame: T_c1_t
            // = T_c0_c1⁻¹ · T_c0_t.
            const util::SE3 poses[] = {T_c0_t, rig.T_c0_c1.inverse() * T_c0_t};
            std::vector<cv::Mat> images;
            for (std::size_t c = 0; c < 2; ++c) {
                // A different noise seed per image: frame 3 gives 121 for camera 0 and 122 for
                // camera 1.
                render.seed = unsigned(100 + 7 * frame + int(c));
                images.push_back(highByteMat(*render.render(rig.cameras[c], poses[c], kRigWidth, kRigHeight)));
            }
            // Frames 0.1 s apart from 10.0 s, i.e. 10 Hz.
            const double t = 10.0 + 0.1 * frame;
            recordStereoFrame(*recorder, t, images);
            // Ten gyroscope and ten accelerometer samples per frame, 0.01 s apart (100 Hz), the
            // accelerometer 1 ms behind, covering the 0.1 s up to the next frame.
            for (int k = 0; k < 10; ++k) {
                recorder->recordGyro(t + 0.01 * k, {0, 0, 0});
                recorder->recordAcc(t + 0.01 * k + 0.001, {0, 0, 9.81});
            }
            ++frame;
        }
        if (recorder->failed()) throw std::runtime_error("recording failed: " + recorder->failure());
    }
    return rig;
}

}  // namespace calibtool_test

#endif
