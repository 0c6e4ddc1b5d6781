#include "odometry/init/take_off_init.hpp"

#include "util/error.hpp"

namespace odometry {

TakeOffInit::~TakeOffInit() = default;

std::unique_ptr<TakeOffInit> TakeOffInit::build(const Parameters&, bool) {
    util::throwError("take-off initialisation is not available yet");
}

}  // namespace odometry
