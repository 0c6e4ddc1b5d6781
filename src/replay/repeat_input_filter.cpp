#include "replay/repeat_input_filter.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace odometry {

namespace {

// Feature ids wrap around instead of overflowing.
int addIds(int id, int offset) {
    return static_cast<int>(static_cast<std::uint32_t>(id) + static_cast<std::uint32_t>(offset));
}

class FilterRepeatInputImpl : public FilterRepeatInput {
public:
    FilterRepeatInputImpl(std::shared_ptr<InputFilter> upstream, int count)
        : upstream_(std::move(upstream)), count_(count) {}

    bool next(InputSample& sample) final {
        if (!upstream_->next(sample) && !startNextPass(sample)) return false;
        // Lines without a time (the header, unparsable lines) come back
        // empty with time 0: they neither move nor set the clock.
        const bool timed = sample.time != 0.0 || hasContent(sample);
        if (timed && completedPasses_ == 0) earliestTime_ = std::min(earliestTime_, sample.time);
        if (timed) sample.time += timeOffset_;
        shiftRecordTimes(sample, timeOffset_);
        if (sample.frames) shiftFrames(*sample.frames);
        if (timed) latestDelivered_ = std::max(latestDelivered_, sample.time);
        sample.triggerTag = -1;
        return true;
    }

private:
    // False when the last pass has been played or the source gives nothing.
    bool startNextPass(InputSample& sample) {
        ++completedPasses_;
        if (completedPasses_ == count_) return false;
        upstream_->rewind();
        if (!upstream_->next(sample)) return false;
        // The earliest time of the recording lands 0.1 ms after the latest
        // time delivered. Taking the first line's time instead would count
        // the header line's 0 and leave a gap as long as the device clock.
        if (earliestTime_ <= latestDelivered_) timeOffset_ = latestDelivered_ - earliestTime_ + 0.0001;
        featureIdOffset_ = addIds(largestFeatureId_, 1);
        return true;
    }

    void shiftFrames(std::vector<InputSample::Frame>& frames) {
        for (InputSample::Frame& frame : frames) {
            frame.time += timeOffset_;
            for (quorvane::MonocularFeature& feature : frame.features) {
                feature.id = addIds(feature.id, featureIdOffset_);
                largestFeatureId_ = std::max(largestFeatureId_, feature.id);
            }
        }
    }

    std::shared_ptr<InputFilter> upstream_;
    int count_;
    int completedPasses_ = 0;
    double earliestTime_ = std::numeric_limits<double>::infinity();  // over the first pass
    double latestDelivered_ = -std::numeric_limits<double>::infinity();
    double timeOffset_ = 0;
    int largestFeatureId_ = 0;
    int featureIdOffset_ = 0;
};

}  // namespace

std::unique_ptr<InputFilter> FilterRepeatInput::build(std::shared_ptr<InputFilter> upstream, int count) {
    return std::make_unique<FilterRepeatInputImpl>(std::move(upstream), count);
}

}  // namespace odometry
