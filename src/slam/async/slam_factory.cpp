// slam::Slam::build: the classic SLAM driver behind the asynchronous face.
#include <memory>

#include "slam/async/async_slam.hpp"
#include "slam/driver/classic_slam.hpp"
#include "slam/slam.hpp"

namespace slam {

std::unique_ptr<Slam> Slam::build(const odometry::Parameters& parameters, api::OutputProcessor* outputProcessor) {
    return buildAsyncSlam(parameters, outputProcessor,
        [](const odometry::Parameters& p, const Input& first, api::OutputProcessor* output, DebugPublisher* publisher) {
            return SyncSlam::build(p, first, output, publisher);
        });
}

}  // namespace slam
