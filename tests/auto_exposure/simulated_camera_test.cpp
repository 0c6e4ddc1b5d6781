// The controller driving a simulated camera whose pixel values are scene
// radiance times exposure time times gain, clipped to 8 bits.
#include "auto_exposure/auto_exposure_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "auto_exposure/exposure_choice.hpp"

namespace {

using quorvane::AutoExposureOutput;
using quorvane::ColorFormat;

// The camera takes each sent setting at once, so the next capture reflects it with no delay.
class SimulatedCamera {
public:
    SimulatedCamera(double radiance, std::uint32_t exposure, std::uint32_t gain)
        : radiance_(radiance), exposure_(exposure), gain_(gain) {}

    void apply(const AutoExposureOutput& out) {
        exposure_ = out.exposureTimes[0];
        gain_ = out.gains[0];
    }

    // A fixed texture between 0.5 and 1.5 times the radiance, BGR.
    const std::vector<std::uint8_t>& capture() {
        image_.resize(static_cast<size_t>(kWidth) * kHeight * 3);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                // (x * 7 + y * 13) % 101 ranges over 0 to 100, giving a factor from 0.5 to 1.5.
                const double texture = 0.5 + ((x * 7 + y * 13) % 101) / 100.0;
                const double value = radiance_ * exposure_ * gain_ * texture;
                // The value is rounded and clipped at 255.
                const auto pixel = static_cast<std::uint8_t>(std::min(255.0, std::round(value)));
                std::fill_n(image_.begin() + (static_cast<size_t>(y) * kWidth + x) * 3, 3, pixel);
            }
        }
        return image_;
    }

    std::uint32_t exposure() const { return exposure_; }
    std::uint32_t gain() const { return gain_; }

    static constexpr int kWidth = 96;
    static constexpr int kHeight = 72;

private:
    double radiance_;
    std::uint32_t exposure_, gain_;
    std::vector<std::uint8_t> image_;
};

struct Scene {
    const char* name;
    double exposureGainForTarget;  // exposure time x gain that gives mean 150
    std::vector<int> allowed;
    bool reportsSettings;  // frames carry the camera's actual exposure and gain
    // False when even the longest exposure with the highest gain cannot reach the target.
    bool reachable;
};

class ConvergesOnSimulatedCamera : public testing::TestWithParam<Scene> {};

TEST_P(ConvergesOnSimulatedCamera, ReachesTheTargetAndStaysThere) {
    const Scene& scene = GetParam();
    odometry::Parameters parameters;
    auto& p = parameters.odometry;
    if (!scene.allowed.empty()) {
        p.aeAllowedExposureValues = scene.allowed;
        // The default initial 3000 is not on the test's lists, and build refuses an initial
        // exposure that is not allowed.
        p.aeInitialExposureTime = 4000;
    }
    // Radiance is scaled so that the scene's exposure x gain gives 150 before the texture factor.
    SimulatedCamera camera(150.0 / scene.exposureGainForTarget, p.aeInitialExposureTime, p.aeInitialGain);
    std::vector<double> sendTimes;
    auto controller = util::AutoExposure::build(parameters, [&](const AutoExposureOutput& out) {
        camera.apply(out);
        sendTimes.push_back(out.time);
    });

    const double frameInterval = 1.0 / 30.0;
    // 600 frames at 30 per second make 20 s.
    const int frames = 20 * 30;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> lateSettings;
    for (int i = 0; i < frames; ++i) {
        const double time = i * frameInterval;
        const auto& image = camera.capture();
        // The camera's microseconds are converted to the seconds that process expects, or 0 when
        // nothing is reported.
        const float exposure = scene.reportsSettings ? camera.exposure() * 1e-6f : 0.0f;
        const float gain = scene.reportsSettings ? static_cast<float>(camera.gain()) : 0.0f;
        controller->process(time, SimulatedCamera::kWidth, SimulatedCamera::kHeight, image.data(), ColorFormat::BGR, 0,
            i, exposure, gain);
        if (time >= 10.0) lateSettings.emplace_back(camera.exposure(), camera.gain());
    }

    // The settings never move in the second half of the run.
    ASSERT_FALSE(lateSettings.empty());
    for (const auto& settings : lateSettings) EXPECT_EQ(settings, lateSettings.front());
    const auto& image = camera.capture();
    const int mean = util::auto_exposure::measureBrightness(
        p, SimulatedCamera::kWidth, SimulatedCamera::kHeight, image.data(), ColorFormat::BGR, 0);
    if (scene.reachable) {
        EXPECT_TRUE(controller->isInitialized());
        EXPECT_LT(std::abs(mean - 150), p.aeBrightnessTolerance);
        // The last send happens before 10 s, the point where lateSettings starts.
        EXPECT_LT(sendTimes.back(), 10.0);
        EXPECT_LE(camera.exposure(), p.aeMaxExposureTime);
        EXPECT_GE(camera.gain(), p.aeMinGain);
        EXPECT_LE(camera.gain(), p.aeMaxGain);
    } else {
        // Too dark even at the longest exposure and highest gain: the
        // controller holds those and keeps reporting them.
        EXPECT_FALSE(controller->isInitialized());
        EXPECT_EQ(camera.exposure(), 30000u);
        EXPECT_EQ(camera.gain(), 800u);
        EXPECT_LT(mean, 150);
    }
    if (!scene.allowed.empty()) {
        EXPECT_NE(std::find(scene.allowed.begin(), scene.allowed.end(), static_cast<int>(camera.exposure())),
            scene.allowed.end());
    }
}

// TooDark needs four times the 30000 x 800 maximum.
INSTANTIATE_TEST_SUITE_P(AutoExposure, ConvergesOnSimulatedCamera,
    testing::Values(Scene{"Indoor", 2000.0 * 400.0, {}, false, true}, Scene{"Dim", 30000.0 * 600.0, {}, false, true},
        Scene{"Daylight", 1000.0 * 150.0, {}, false, true}, Scene{"ReportedSettings", 8000.0 * 300.0, {}, true, true},
        Scene{"AllowedExposures", 7000.0 * 350.0, {1000, 2000, 4000, 8000, 16000}, false, true},
        Scene{"TooDark", 30000.0 * 800.0 * 4.0, {}, false, false}),
    [](const testing::TestParamInfo<Scene>& info) { return std::string(info.param.name); });

}  // namespace
