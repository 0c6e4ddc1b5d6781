#include "odometry/input/imu_clock_check.hpp"

#include <algorithm>
#include <cmath>

#include "util/error.hpp"

namespace odometry {

ImuClockCheck::~ImuClockCheck() = default;

namespace {

class ImuClockCheckImpl : public ImuClockCheck {
public:
    explicit ImuClockCheckImpl(const std::string& stream) : stream_(stream) {}

    int add(double time, const Eigen::Vector3d& value, Sample out[2]) override {
        if (!std::isfinite(time)) {
            out[0] = {time, value};
            return 1;
        }
        const double t = time + offset_;
        if (!hasNewest_ || t >= newest_ - kBackStepSeconds) {
            // On the stream's clock: a held sample was a lone step back.
            if (held_) dropHeld();
            accept(t);
            out[0] = {t, value};
            return 1;
        }
        if (!held_) {
            held_ = true;
            heldSample_ = {t, value};
            return 0;
        }
        const double step = t - heldSample_.time;
        if (!(step > 0 && step < kBackStepSeconds)) {
            // Not the continuation of the held one: that one goes, this one
            // waits for its own verdict.
            dropHeld();
            held_ = true;
            heldSample_ = {t, value};
            return 0;
        }
        // The clock jumped back and stays: the held sample follows the newest
        // one by the step the two back samples show.
        const double jump = newest_ + step - heldSample_.time;
        offset_ += jump;
        util::warnf(
            "The %s clock jumped back by %.3f s and stays offset: its times are moved forward by %.3f s "
            "(%.3f s in all) from now on",
            stream_.c_str(), jump, jump, offset_);
        held_ = false;
        out[0] = {heldSample_.time + jump, heldSample_.value};
        out[1] = {t + jump, value};
        accept(out[1].time);
        return 2;
    }

    double offset() const override { return offset_; }
    long long dropped() const override { return dropWarning_.count(); }

private:
    void accept(double t) {
        newest_ = hasNewest_ ? std::max(newest_, t) : t;
        hasNewest_ = true;
    }

    void dropHeld() {
        held_ = false;
        if (dropWarning_.shouldPrint()) {
            util::warnf("Dropped %lld %s samples stamped more than %.1f s before the newest one", dropWarning_.count(),
                stream_.c_str(), kBackStepSeconds);
        }
    }

    const std::string stream_;
    bool hasNewest_ = false;
    double newest_ = 0;  // on the corrected clock
    double offset_ = 0;
    bool held_ = false;
    Sample heldSample_;
    util::WarningThrottle dropWarning_;
};

}  // namespace

std::unique_ptr<ImuClockCheck> ImuClockCheck::build(const std::string& stream) {
    return std::make_unique<ImuClockCheckImpl>(stream);
}

}  // namespace odometry
