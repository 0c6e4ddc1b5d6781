// The outputs of a replay as its user receives them: the plain output, and
// the extended output with a copy of every camera image of the output's frame
// and that camera's pose. Also feeds the latency report.
#ifndef QUORVANE_REPLAY_DRIVER_REPLAY_OUTPUTS_HPP
#define QUORVANE_REPLAY_DRIVER_REPLAY_OUTPUTS_HPP

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <quorvane/replay.hpp>

#include "replay_driver/latency_tracker.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/allocator.hpp"
#include "util/engine_bitmap.hpp"

namespace api {

// Frame sets committed by the engine are kept (the newest 5) until the
// output of their frame takes them. deliver runs on whichever thread the
// engine delivers outputs on, one output at a time; keepFrameSet on the
// thread that commits frame sets.
class ReplayOutputs {
public:
    static constexpr std::size_t kKeptFrameSets = 5;

    explicit ReplayOutputs(std::shared_ptr<LatencyTracker> latency);

    // Set before the first output.
    void setOutputCallback(quorvane::Replay::OutputCallback callback) { outputCallback_ = std::move(callback); }
    void setExtendedOutputCallback(quorvane::Replay::ExtendedOutputCallback callback) {
        extendedOutputCallback_ = std::move(callback);
    }

    // The engine's frame-set callback.
    void keepFrameSet(const std::shared_ptr<tracker::FrameSet>& frameSet);

    // The latency report, then the output callback, then the extended one.
    // `firstFrameIsDepth` and `depthAligned` say how depth input was fed.
    void deliver(const std::shared_ptr<const quorvane::VioOutput>& output, bool firstFrameIsDepth, bool depthAligned);

    // The frames of an output with a positive frame number (its tag) whose
    // frame set is kept; empty otherwise. Frame sets of earlier frames are
    // dropped. A camera whose pose the output does not know gets no frame.
    std::vector<std::shared_ptr<const quorvane::Frame>> frameList(
        const quorvane::VioOutput& output, bool firstFrameIsDepth, bool depthAligned);

    // A copy of `source` from the pool "Replay API copyBitmap()" of its
    // colour format; throws "Quorvane error: Allocator `Replay API
    // copyBitmap()` reached max capacity: 100." when 100 copies of that
    // format are held.
    std::shared_ptr<util::Bitmap> copyBitmap(const util::Bitmap& source);

private:
    std::shared_ptr<const tracker::FrameSet> takeFrameSet(int number);
    void addFrame(std::vector<std::shared_ptr<const quorvane::Frame>>& list, const quorvane::VioOutput& output,
        int index, int poseIndex, const util::Bitmap* image);

    std::shared_ptr<LatencyTracker> latency_;
    quorvane::Replay::OutputCallback outputCallback_;
    quorvane::Replay::ExtendedOutputCallback extendedOutputCallback_;
    std::mutex recentFrameSetsMutex_;
    std::deque<std::shared_ptr<const tracker::FrameSet>> recentFrameSets_;
    std::map<int, std::unique_ptr<util::Allocator<util::Bitmap>>> copyBitmapPools_;
    tracker::FrameSet::FrameList frameBitmaps_;
};

}  // namespace api

#endif
