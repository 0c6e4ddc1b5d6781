#include "odometry/input/imu_clock_check.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

#include "odometry/input/held_clock_step.hpp"
#include "util/error.hpp"

namespace odometry {

ImuClockCheck::~ImuClockCheck() = default;

namespace {

// The reading of a re-sent sample: the original's, perhaps rounded to float
// on the way (a relative change of at most 6e-8).
bool sameReading(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    constexpr double kRelative = 1e-6;
    for (int k = 0; k < 3; ++k) {
        if (!(std::abs(a[k] - b[k]) <= kRelative * std::max(std::abs(a[k]), std::abs(b[k])))) return false;
    }
    return true;
}

class ImuClockCheckImpl : public ImuClockCheck {
public:
    explicit ImuClockCheckImpl(const std::string& stream)
        : stream_(stream),
          held_(kStepSeconds, kJumpWindowSeconds, kMaxHeldSamples,
              util::format("%s samples stamped more than %.1f s before or after the newest one", stream.c_str(),
                  kStepSeconds)) {}

    std::size_t add(double time, const Eigen::Vector3d& value, std::vector<Sample>& out) override {
        out.clear();
        if (!std::isfinite(time)) {
            out.push_back({time, value});
            return 1;
        }
        const double t = time + offset_;
        const bool onClock = !hasNewest_ || std::abs(t - newest_) <= kStepSeconds;
        if (hasNewest_ && t < newest_ && isResent(t, value)) {
            // A copy is never evidence of a step: far back it is dropped,
            // near the newest time it passes as jitter the synchroniser
            // orders, the held samples left as they are.
            if (onClock) return pass(t, value, out);
            if (resentWarning_.shouldPrint()) {
                util::warnf("Dropped %lld %s samples sent again (their times and readings already came)",
                    resentWarning_.count(), stream_.c_str());
            }
            return 0;
        }
        if (continuesHeld(t)) {
            held_.add(t, value);
            return decide(out);
        }
        if (onClock) {
            // On the stream's clock: samples held for a step were lone bad times.
            held_.drop();
            return pass(t, value, out);
        }
        // A step: held until the stream shows whether it stays there.
        held_.start(t, value, t > newest_);
        framesDuringHold_ = false;
        return 0;
    }

    void addFrameTime(double time) override {
        if (!std::isfinite(time)) return;
        if (!held_.empty()) {
            if (held_.ahead()) {
                // The frames that come while a step ahead is held: how far
                // the stepped stream leads them.
                const double lead = held_.entries().back().time - time;
                heldLead_ = framesDuringHold_ ? std::min(heldLead_, lead) : lead;
                framesDuringHold_ = true;
            }
        } else if (hasNewest_ && samplesSinceFrame_ > 0) {
            // Measured only while samples flow: frames that come during a
            // gap would show the gap, not the usual lead.
            lead_ = newest_ - time;
            hasLead_ = true;
        }
        samplesSinceFrame_ = 0;
    }

    double offset() const override { return offset_; }
    long long dropped() const override { return held_.dropped() + resentWarning_.count(); }
    long long resent() const override { return resentWarning_.count(); }

private:
    std::size_t pass(double t, const Eigen::Vector3d& value, std::vector<Sample>& out) {
        accept({t, value});
        out.push_back({t, value});
        return 1;
    }

    // True when `t` follows the held samples as the next sample of their
    // stream; a stream stepped back stays before the newest time plus a step.
    bool continuesHeld(double t) const { return held_.continues(t) && (held_.ahead() || t < newest_ + kStepSeconds); }

    // The verdict on the held samples once they are evidence enough: what
    // goes on now. Held times are on the corrected clock; the offset does
    // not change while samples are held.
    std::size_t decide(std::vector<Sample>& out) {
        const std::vector<Held::Entry>& held = held_.entries();
        const double span = held_.span();
        // A stream stepped back may also catch up with the newest time first.
        if (!held_.lasting() && (held_.ahead() || held.back().time < newest_)) return 0;
        // The first held sample on the stream's own clock, without the offset.
        if (offset_ != 0 && std::abs(held.front().time - offset_ - newest_) <= kStepSeconds) {
            util::warnf("The %s clock is back on its original time: its times are no longer moved (by %.3f s)",
                stream_.c_str(), offset_);
            return moveHeld(-offset_, out);
        }
        const double interval = held_.interval();
        if (!held_.ahead()) {
            const double jump = newest_ + interval - held.front().time;
            util::warnf(
                "The %s clock jumped back by %.3f s and stayed there for %.3f s: its times are moved forward by "
                "%.3f s (%.3f s in all) from now on",
                stream_.c_str(), jump, span, jump, offset_ + jump);
            return moveHeld(jump, out);
        }
        // Ahead: a gap, unless the frames say that the clock jumped.
        const double jump = held.front().time - newest_ - interval;
        if (framesDuringHold_ && hasLead_ && std::abs(heldLead_ - lead_ - jump) <= kFrameLeadTolerance) {
            util::warnf(
                "The %s clock jumped ahead by %.3f s (the camera frames trail it by that much more) and stayed "
                "there for %.3f s: its times are moved back by %.3f s (%.3f s in all) from now on",
                stream_.c_str(), jump, span, jump, offset_ - jump);
            return moveHeld(-jump, out);
        }
        return moveHeld(0, out);
    }

    // Adds `shift` to the offset and passes the held samples on the new clock.
    std::size_t moveHeld(double shift, std::vector<Sample>& out) {
        offset_ += shift;
        for (const Held::Entry& entry : held_.take()) {
            out.push_back({entry.time + shift, entry.value});
            accept(out.back());
        }
        return out.size();
    }

    void accept(const Sample& sample) {
        newest_ = hasNewest_ ? std::max(newest_, sample.time) : sample.time;
        hasNewest_ = true;
        ++samplesSinceFrame_;
        history_.push_back(sample);
        while (!history_.empty() &&
            (history_.size() > kHistorySamples || history_.front().time < newest_ - kHistorySeconds)) {
            history_.pop_front();
        }
    }

    // The history is in time order but for jitter: the scan stops well
    // before the time.
    bool isResent(double t, const Eigen::Vector3d& value) const {
        for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
            if (it->time < t - kSameTimeSeconds - kStepSeconds) break;
            if (std::abs(it->time - t) <= kSameTimeSeconds && sameReading(it->value, value)) return true;
        }
        return false;
    }

    const std::string stream_;
    bool hasNewest_ = false;
    double newest_ = 0;  // on the corrected clock
    double offset_ = 0;
    // Samples of a step, waiting for the verdict (corrected times).
    using Held = HeldClockStep<Eigen::Vector3d>;
    Held held_;
    // The frames: how far the stream's newest time led the latest frame
    // that came while samples flowed, and the least lead of the held samples
    // over the frames that came while a step ahead was held.
    bool hasLead_ = false;
    double lead_ = 0;
    bool framesDuringHold_ = false;
    double heldLead_ = 0;
    long long samplesSinceFrame_ = 0;
    // The samples passed over the last kHistorySeconds (corrected clock).
    std::deque<Sample> history_;
    util::WarningThrottle resentWarning_;
};

}  // namespace

std::unique_ptr<ImuClockCheck> ImuClockCheck::build(const std::string& stream) {
    return std::make_unique<ImuClockCheckImpl>(stream);
}

}  // namespace odometry
