// One stereo frame of the tracker (two 752 x 480 images, about 200 tracks):
// the whole tracker per frame over a moving sequence, and stage by stage: the
// image pyramids, the temporal flow of the home camera, the stereo flow into
// the second camera with its epipolar check, corner detection, the
// multi-camera variant's whole track and detect calls and the RANSAC
// pipeline. OpenCV's own pyramid builder, Lucas-Kanade and FAST on the same
// input run beside ours. Where the whole tracker's time goes stage by stage
// is best seen with callgrind over BM_TrackerWholeFrame (instruction counts,
// undisturbed by other load on the machine; callgrind counts a large memcpy
// or memset by the byte).
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <utility>

#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/video/tracking.hpp>

#include "common/rendered_rig.hpp"
#include "common/test_images.hpp"
#include "tracker/detection/feature_detector.hpp"
#include "tracker/detection/optical_flow.hpp"
#include "tracker/kernels/fast_corners.hpp"
#include "tracker/outliers/ransac_pipeline.hpp"
#include "tracker/outliers/stereo_epipolar.hpp"
#include "tracker/tracker.hpp"
#include "tracker/variants/tracker_multi.hpp"

namespace {

using tracker::Feature;

cv::Mat realTexture() {
    cv::Mat texture = test::greySample("aloeL.jpg");
    if (texture.empty()) throw std::runtime_error("OpenCV sample image aloeL.jpg missing (install opencv-doc)");
    return texture;
}

// Two frame sets of a rendered stereo rig moving a few centimetres, the
// features detected in the first, and the variant that found them.
struct Scene {
    odometry::Parameters parameters;
    test::PinholeRig rig = test::PinholeRig::stereo();
    // The real "Aloe" photograph (opencv-doc) as the plane's texture: corners
    // as dense as a real scene's, not as the random blocks of the tests.
    test::TexturedPlane plane = test::TexturedPlane::tilted(realTexture());
    std::unique_ptr<test::FrameSetMaker> maker;
    std::shared_ptr<tracker::FrameSet> set0, set1;
    std::vector<tracker::OverlapRect> overlaps;
    test::ConstantDepthPredictor predictor;
    tracker::FlowPredictor function;
    std::unique_ptr<tracker::TrackerMulti> variant;
    std::vector<std::vector<Feature>> previous;
    std::vector<cv::Mat> images;

    Scene() {
        maker = std::make_unique<test::FrameSetMaker>(rig, parameters);
        Eigen::Isometry3d pose1 = Eigen::Isometry3d::Identity();
        pose1.linear() = Eigen::AngleAxisd(0.017, Eigen::Vector3d::UnitY()).toRotationMatrix();
        pose1.translation() = Eigen::Vector3d(0.03, -0.01, 0.05);
        images = {rig.render(plane, 0, Eigen::Isometry3d::Identity()),
            rig.render(plane, 1, Eigen::Isometry3d::Identity()), rig.render(plane, 0, pose1),
            rig.render(plane, 1, pose1)};
        set0 = maker->make({images[0], images[1]}, 0.0, 0);
        set1 = maker->make({images[2], images[3]}, 0.05, 1);
        overlaps = test::FrameSetMaker::overlaps(*set0);
        function = [this](const std::vector<Feature::Point>& points, const std::vector<std::int32_t>& ids,
                       const tracker::Frame* from, const tracker::Frame* to, int a, int b,
                       std::vector<Feature::Point>& predicted) {
            predictor(points, ids, from, to, a, b, predicted);
            predictor.calls.clear();
        };
        variant = tracker::TrackerMulti::build(*set0, &overlaps, parameters);
        std::vector<Feature> found;
        variant->detect(input(set0), {}, found, minDistance(), nullptr);
        previous.resize(2);
        int id = 0;
        for (Feature& f : found) {
            f.id = ++id;
            previous[f.cameraIndex[0]].push_back(f);
        }
    }

    tracker::Tracker::Input input(const std::shared_ptr<tracker::FrameSet>& set) {
        return {set, &overlaps, &function, nullptr};
    }
    int minDistance() const {
        return static_cast<int>(std::round(480 * parameters.tracker.minFeatureDistanceFraction));
    }

    std::vector<Feature::Point> homePoints() const {
        std::vector<Feature::Point> points;
        for (const Feature& f : previous[0]) points.push_back(f.pixel[0]);
        return points;
    }
    tracker::Frame* frame(const std::shared_ptr<tracker::FrameSet>& set, std::size_t i) const {
        tracker::FrameSet::FrameList frames;
        set->getVioFrames(frames);
        return frames.at(i);
    }
    // Frame `fromIndex` of `fromSet` and frame `toIndex` of `toSet`, both
    // with their pyramids built.
    std::pair<tracker::Frame*, tracker::Frame*> flowFrames(const std::shared_ptr<tracker::FrameSet>& fromSet,
        std::size_t fromIndex, const std::shared_ptr<tracker::FrameSet>& toSet, std::size_t toIndex) const {
        auto factory = tracker::ImagePyramid::Factory::build(parameters.tracker);
        tracker::Frame* from = frame(fromSet, fromIndex);
        tracker::Frame* to = frame(toSet, toIndex);
        from->ensureImagePyramid(*factory);
        to->ensureImagePyramid(*factory);
        return {from, to};
    }
};

Scene& scene() {
    static Scene s;
    return s;
}

std::vector<cv::Point2f> cvPoints(const std::vector<Feature::Point>& points) {
    std::vector<cv::Point2f> out;
    for (const Feature::Point& p : points) out.emplace_back(p.x, p.y);
    return out;
}

// Times OpenCV's Lucas-Kanade with the tracker's settings from `from` into
// `to`, every run starting from `initial`.
void timeOpenCvFlow(benchmark::State& state, const tracker::Frame& from, const tracker::Frame& to,
    const std::vector<cv::Point2f>& points, const std::vector<cv::Point2f>& initial,
    const odometry::ParametersTracker& p) {
    std::vector<cv::Point2f> flowed;
    std::vector<uchar> found;
    std::vector<float> errors;
    for (auto _ : state) {
        flowed = initial;
        cv::calcOpticalFlowPyrLK(from.imagePyramid->levels(), to.imagePyramid->levels(), points, flowed, found, errors,
            cv::Size(p.opticalFlowWindowSize, p.opticalFlowWindowSize), p.opticalFlowMaxLevel,
            cv::TermCriteria(
                cv::TermCriteria::COUNT + cv::TermCriteria::EPS, p.opticalFlowMaxIterations, p.opticalFlowEpsilon),
            cv::OPTFLOW_USE_INITIAL_FLOW, p.opticalFlowMinEigenThreshold);
        benchmark::DoNotOptimize(flowed.data());
    }
}

void BM_PyramidsOfTwoImages(benchmark::State& state) {
    Scene& s = scene();
    auto factory = tracker::ImagePyramid::Factory::build(s.parameters.tracker);
    for (auto _ : state) {
        auto a = factory->build(s.images[2]);
        auto b = factory->build(s.images[3]);
        benchmark::DoNotOptimize(a->levels().data());
        benchmark::DoNotOptimize(b->levels().data());
    }
}

void BM_PyramidsOfTwoImagesOpenCv(benchmark::State& state) {
    Scene& s = scene();
    const int w = s.parameters.tracker.opticalFlowWindowSize;
    std::vector<cv::Mat> a, b;
    for (auto _ : state) {
        cv::buildOpticalFlowPyramid(s.images[2], a, cv::Size(w, w), s.parameters.tracker.opticalFlowMaxLevel);
        cv::buildOpticalFlowPyramid(s.images[3], b, cv::Size(w, w), s.parameters.tracker.opticalFlowMaxLevel);
        benchmark::DoNotOptimize(a.data());
    }
}

// The temporal flow of camera 0 (predictor, then Lucas-Kanade) on built
// pyramids.
void BM_TemporalFlow(benchmark::State& state) {
    Scene& s = scene();
    const auto [from, to] = s.flowFrames(s.set0, 0, s.set1, 0);
    auto flow = tracker::OpticalFlow::build(s.parameters.tracker);
    const std::vector<Feature::Point> points = s.homePoints();
    const std::vector<std::int32_t> ids(points.size(), 1);
    std::vector<Feature::Point> flowed;
    std::vector<std::int32_t> statuses;
    for (auto _ : state) {
        tracker::OpticalFlowStep{
            points, flowed, ids, statuses, from, to, 1, 0, *flow, &s.function, s.parameters.tracker, 0, nullptr, 0, 0}
            .run();
        benchmark::DoNotOptimize(flowed.data());
    }
    state.counters["points"] = static_cast<double>(points.size());
}

void BM_TemporalFlowOpenCv(benchmark::State& state) {
    Scene& s = scene();
    const auto [from, to] = s.flowFrames(s.set0, 0, s.set1, 0);
    const std::vector<cv::Point2f> points = cvPoints(s.homePoints());
    timeOpenCvFlow(state, *from, *to, points, points, s.parameters.tracker);
}

// Camera 0's points into camera 1 of the same frame set, then the epipolar
// check of the matches.
void BM_StereoFlowAndEpipolarCheck(benchmark::State& state) {
    Scene& s = scene();
    const auto [from, to] = s.flowFrames(s.set1, 0, s.set1, 1);
    auto flow = tracker::OpticalFlow::build(s.parameters.tracker);
    const std::vector<Feature::Point> points = s.homePoints();
    const std::vector<std::int32_t> ids(points.size(), 1);
    std::vector<Feature::Point> flowed, scratch;
    std::vector<std::int32_t> first, second;
    for (auto _ : state) {
        tracker::OpticalFlowStep{
            points, flowed, ids, second, from, to, 0, 0, *flow, &s.function, s.parameters.tracker, 0, nullptr, 0, 1}
            .run();
        first.assign(points.size(), 1);
        tracker::checkStereoEpipolar(points, flowed, *from, *to, first, second, scratch, s.parameters, true, nullptr);
        benchmark::DoNotOptimize(second.data());
    }
}

// OpenCV's Lucas-Kanade on the same stereo flow (camera 0 into camera 1,
// from the predictor's positions), without the epipolar check.
void BM_StereoFlowOpenCv(benchmark::State& state) {
    Scene& s = scene();
    const auto [from, to] = s.flowFrames(s.set1, 0, s.set1, 1);
    const std::vector<Feature::Point> home = s.homePoints();
    const std::vector<std::int32_t> ids(home.size(), 1);
    std::vector<Feature::Point> predicted;
    s.function(home, ids, from, to, 0, 0, predicted);
    timeOpenCvFlow(state, *from, *to, cvPoints(home), cvPoints(predicted), s.parameters.tracker);
}

void BM_EpipolarCheckOnly(benchmark::State& state) {
    Scene& s = scene();
    const std::vector<Feature::Point> points = s.homePoints();
    std::vector<Feature::Point> matched, scratch;
    for (const Feature& f : s.previous[0]) matched.push_back(f.pixel[1]);
    std::vector<std::int32_t> first, second;
    for (auto _ : state) {
        first.assign(points.size(), 1);
        second.assign(points.size(), 1);
        tracker::checkStereoEpipolar(points, matched, *s.frame(s.set0, 0), *s.frame(s.set0, 1), first, second, scratch,
            s.parameters, true, nullptr);
        benchmark::DoNotOptimize(second.data());
    }
}

// FAST corners of one camera away from the existing tracks, with the
// detector's selection; the argument is the exclusion radius: the fixed
// minimum distance (32) and the dynamic threshold's floor (9), which leaves
// more of the image open.
void BM_DetectionOneCamera(benchmark::State& state) {
    Scene& s = scene();
    const cv::Mat& image = s.images[2];
    auto detector = tracker::FeatureDetector::build(image.cols, image.rows, s.parameters.tracker, nullptr, 0);
    const std::vector<Feature::Point> existing = s.homePoints();
    const int radius = static_cast<int>(state.range(0));
    std::vector<Feature::Point> out;
    for (auto _ : state) {
        detector->detect(image, out, existing, radius, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["corners"] = static_cast<double>(out.size());
    std::vector<cv::KeyPoint> raw;
    cv::FAST(image, raw, s.parameters.tracker.fastThreshold, true);
    state.counters["raw"] = static_cast<double>(raw.size());
}

// FAST alone on the whole image (no mask), ours and OpenCV's: the same
// corners, scores and order.
void BM_FastWholeImage(benchmark::State& state) {
    Scene& s = scene();
    tracker::FastCorners fast;
    std::vector<cv::KeyPoint> keyPoints;
    for (auto _ : state) {
        fast.detect(s.images[2], cv::Mat(), s.parameters.tracker.fastThreshold, keyPoints);
        benchmark::DoNotOptimize(keyPoints.data());
    }
    state.counters["corners"] = static_cast<double>(keyPoints.size());
}

void BM_FastWholeImageOpenCv(benchmark::State& state) {
    Scene& s = scene();
    std::vector<cv::KeyPoint> keyPoints;
    for (auto _ : state) {
        cv::FAST(s.images[2], keyPoints, s.parameters.tracker.fastThreshold, true, cv::FastFeatureDetector::TYPE_9_16);
        benchmark::DoNotOptimize(keyPoints.data());
    }
    state.counters["corners"] = static_cast<double>(keyPoints.size());
}

// OpenCV's FAST detector under the same mask (ones, the squares around the
// existing tracks blanked), as the detector used it before.
void BM_DetectionOneCameraOpenCvFast(benchmark::State& state) {
    Scene& s = scene();
    const cv::Mat& image = s.images[2];
    const int radius = static_cast<int>(state.range(0));
    cv::Mat mask(image.size(), CV_8UC1, cv::Scalar(1));
    for (const Feature::Point& p : s.homePoints()) {
        const cv::Rect square(static_cast<int>(p.x) - radius, static_cast<int>(p.y) - radius, 2 * radius, 2 * radius);
        mask(square & cv::Rect(0, 0, image.cols - 1, image.rows - 1)).setTo(0);
    }
    auto fast = cv::FastFeatureDetector::create(s.parameters.tracker.fastThreshold, true);
    std::vector<cv::KeyPoint> keyPoints;
    for (auto _ : state) {
        fast->detect(image, keyPoints, mask);
        benchmark::DoNotOptimize(keyPoints.data());
    }
    state.counters["open"] = cv::countNonZero(mask) / static_cast<double>(mask.total());
}

// The variant's whole track call on built pyramids: both cameras' temporal
// flows and the stereo matching.
void BM_VariantTrack(benchmark::State& state) {
    Scene& s = scene();
    std::vector<Feature> features;
    std::vector<std::vector<std::uint64_t>> previousToCurrent(2);
    for (auto _ : state) {
        for (auto& list : previousToCurrent) list.clear();
        s.variant->track(s.input(s.set1), {s.set0, s.set0}, s.previous, features, previousToCurrent, nullptr);
        benchmark::DoNotOptimize(features.data());
    }
    state.counters["tracks"] = static_cast<double>(s.previous[0].size() + s.previous[1].size());
}

// The variant's whole detect call: corners in both cameras and the stereo
// matching of the new ones.
void BM_VariantDetect(benchmark::State& state) {
    Scene& s = scene();
    std::vector<Feature> found;
    for (auto _ : state) {
        s.variant->detect(s.input(s.set1), s.previous, found, s.minDistance(), nullptr);
        benchmark::DoNotOptimize(found.data());
    }
    state.counters["new"] = static_cast<double>(found.size());
}

// The RANSAC pipeline on the variant's tracks of one frame (statuses reset
// for every run).
void BM_RansacPipeline(benchmark::State& state) {
    Scene& s = scene();
    std::vector<Feature> features;
    std::vector<std::vector<std::uint64_t>> previousToCurrent(2);
    s.variant->track(s.input(s.set1), {s.set0, s.set0}, s.previous, features, previousToCurrent, nullptr);
    auto pipeline = tracker::RansacPipeline::build(s.parameters);
    tracker::FrameSet::FrameList before, now;
    s.set0->getVioFrames(before);
    s.set1->getVioFrames(now);
    std::vector<Feature> work;
    for (auto _ : state) {
        work = features;
        for (std::size_t c = 0; c < 2; ++c) {
            if (previousToCurrent[c].empty()) continue;
            pipeline->run(s.previous[c], work, previousToCurrent[c], before, now, s.overlaps, nullptr);
        }
        benchmark::DoNotOptimize(work.data());
    }
    state.counters["model"] = pipeline->lastResult().model;
}

// The whole tracker, one stereo frame set per iteration, over a rendered
// sequence played forwards and backwards (so the motion never jumps);
// pyramids are built anew for every frame set. With argument 0 every set
// keeps its pyramids until it comes round again (some 50 pyramids, far more
// memory than the caches hold, so each new pyramid is written to memory out
// of the caches); with 1 a set's pyramids go once the tracker has moved on
// from it, as when a frame pool refills its frames (the few pyramids held
// stay within the caches).
void BM_TrackerWholeFrame(benchmark::State& state) {
    Scene& s = scene();
    constexpr int kFrames = 24;
    std::vector<std::shared_ptr<tracker::FrameSet>> sets;
    for (int k = 0; k < kFrames; ++k) {
        Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
        pose.linear() = Eigen::AngleAxisd(0.003 * k, Eigen::Vector3d(0.2, 1, 0).normalized()).toRotationMatrix();
        pose.translation() = Eigen::Vector3d(0.012 * k, 0.004 * k, 0.01 * k);
        sets.push_back(s.maker->make({s.rig.render(s.plane, 0, pose), s.rig.render(s.plane, 1, pose)}, 0.05 * k, k));
    }
    std::unique_ptr<tracker::Tracker> t = tracker::Tracker::build(s.parameters);
    std::vector<Feature> out;
    const bool recycle = state.range(0) != 0;
    int k = 0, step = 1, last = -1;
    double time = 0;
    std::size_t tracks = 0, frames = 0;
    for (auto _ : state) {
        tracker::FrameSet& set = *sets[k];
        for (auto& frame : set.frames) frame->imagePyramid.reset();
        set.time = time;
        time += 0.05;
        t->process({sets[k], &s.overlaps, &s.function, nullptr}, out);
        if (recycle && last >= 0) {
            for (auto& frame : sets[last]->frames) frame->imagePyramid.reset();
        }
        last = k;
        tracks += out.size();
        ++frames;
        if (k + step < 0 || k + step >= kFrames) step = -step;
        k += step;
    }
    state.counters["tracks"] = static_cast<double>(tracks) / static_cast<double>(frames);
}

BENCHMARK(BM_TrackerWholeFrame)->Unit(benchmark::kMicrosecond)->Iterations(400)->Arg(0)->Arg(1);
BENCHMARK(BM_RansacPipeline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PyramidsOfTwoImages)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PyramidsOfTwoImagesOpenCv)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TemporalFlow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TemporalFlowOpenCv)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StereoFlowAndEpipolarCheck)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StereoFlowOpenCv)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EpipolarCheckOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FastWholeImage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FastWholeImageOpenCv)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DetectionOneCamera)->Unit(benchmark::kMicrosecond)->Arg(32)->Arg(9);
BENCHMARK(BM_DetectionOneCameraOpenCvFast)->Unit(benchmark::kMicrosecond)->Arg(32)->Arg(9);
BENCHMARK(BM_VariantTrack)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VariantDetect)->Unit(benchmark::kMicrosecond);

}  // namespace

// One core, as the odometry's budget is counted.
int main(int argc, char** argv) {
    cv::setNumThreads(1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
