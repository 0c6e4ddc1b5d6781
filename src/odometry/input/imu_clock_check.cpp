#include "odometry/input/imu_clock_check.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

#include "util/error.hpp"

namespace odometry {

ImuClockCheck::~ImuClockCheck() = default;

namespace {

// Times of a re-sent sample and of its original agree within this (s).
constexpr double kSameTimeSeconds = 1e-6;

class ImuClockCheckImpl : public ImuClockCheck {
public:
    explicit ImuClockCheckImpl(const std::string& stream) : stream_(stream) {}

    std::size_t add(double time, const Eigen::Vector3d& value, std::vector<Sample>& out) override {
        out.clear();
        if (!std::isfinite(time)) {
            out.push_back({time, value});
            return 1;
        }
        const double t = time + offset_;
        if (continuesHeld(t)) {
            held_.push_back({t, value});
            // The stepped-back stream kept its offset over the window, or
            // all the way up to the newest time: the clock jumped.
            const bool lasting = held_.back().time - held_.front().time >= kJumpWindowSeconds ||
                held_.back().time >= newest_ || held_.size() >= kMaxHeldSamples;
            return lasting ? takeJump(out) : 0;
        }
        if (!hasNewest_ || t >= newest_ - kBackStepSeconds) {
            // The raw time continues the stream on its original clock while
            // the offset would take it far ahead: the offset is over.
            if (offset_ != 0 && t > newest_ + kBackStepSeconds && std::abs(time - newest_) <= kBackStepSeconds) {
                util::warnf("The %s clock is back on its original time: its times are no longer moved (by %.3f s)",
                    stream_.c_str(), offset_);
                offset_ = 0;
                return pass(time, value, out);
            }
            return pass(t, value, out);
        }
        if (isResent(t, value)) {
            if (resentWarning_.shouldPrint()) {
                util::warnf("Dropped %lld %s samples sent again (their times and readings already came)",
                    resentWarning_.count(), stream_.c_str());
            }
            return 0;
        }
        // A step back, not continuing the held ones (which were lone bad
        // times then): held until the stream shows whether it stays there.
        if (!held_.empty()) dropHeld();
        held_.push_back({t, value});
        return 0;
    }

    double offset() const override { return offset_; }
    long long dropped() const override { return dropped_ + resentWarning_.count(); }
    long long resent() const override { return resentWarning_.count(); }

private:
    // True when `t` follows the samples held back for a step back, as the
    // next sample of their stream, before the newest time plus a step.
    bool continuesHeld(double t) const {
        if (held_.empty()) return false;
        const double step = t - held_.back().time;
        return step > 0 && step < kBackStepSeconds && t < newest_ + kBackStepSeconds;
    }

    // Passes a sample on the stream's (corrected) clock: samples held back
    // for a step back were lone bad times.
    std::size_t pass(double t, const Eigen::Vector3d& value, std::vector<Sample>& out) {
        if (!held_.empty()) dropHeld();
        accept({t, value});
        out.push_back({t, value});
        return 1;
    }

    void accept(const Sample& sample) {
        newest_ = hasNewest_ ? std::max(newest_, sample.time) : sample.time;
        hasNewest_ = true;
        history_.push_back(sample);
        while (!history_.empty() &&
            (history_.size() > kHistorySamples || history_.front().time < newest_ - kHistorySeconds)) {
            history_.pop_front();
        }
    }

    bool isResent(double t, const Eigen::Vector3d& value) const {
        for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
            if (std::abs(it->time - t) <= kSameTimeSeconds && it->value == value) return true;
        }
        return false;
    }

    // The held samples kept their offset over the window: the clock jumped.
    // The first of them follows the newest passed sample by their own mean
    // sample interval.
    std::size_t takeJump(std::vector<Sample>& out) {
        const double span = held_.back().time - held_.front().time;
        const double interval = held_.size() > 1 ? span / static_cast<double>(held_.size() - 1) : 0.0;
        const double jump = newest_ + interval - held_.front().time;
        offset_ += jump;
        util::warnf(
            "The %s clock jumped back by %.3f s and stayed there for %.3f s: its times are moved forward by %.3f s "
            "(%.3f s in all) from now on",
            stream_.c_str(), jump, span, jump, offset_);
        for (const Sample& sample : held_) {
            out.push_back({sample.time + jump, sample.value});
            accept(out.back());
        }
        held_.clear();
        return out.size();
    }

    void dropHeld() {
        dropped_ += static_cast<long long>(held_.size());
        for (std::size_t i = 0; i < held_.size(); ++i) {
            if (dropWarning_.shouldPrint()) {
                util::warnf("Dropped %lld %s samples stamped more than %.1f s before the newest one",
                    dropWarning_.count(), stream_.c_str(), kBackStepSeconds);
            }
        }
        held_.clear();
    }

    const std::string stream_;
    bool hasNewest_ = false;
    double newest_ = 0;  // on the corrected clock
    double offset_ = 0;
    // Samples stepped back, waiting for the verdict (corrected clock).
    std::vector<Sample> held_;
    // The samples passed over the last kHistorySeconds (corrected clock).
    std::deque<Sample> history_;
    long long dropped_ = 0;
    util::WarningThrottle dropWarning_;
    util::WarningThrottle resentWarning_;
};

}  // namespace

std::unique_ptr<ImuClockCheck> ImuClockCheck::build(const std::string& stream) {
    return std::make_unique<ImuClockCheckImpl>(stream);
}

}  // namespace odometry
