// aft::SyncSlam: the SLAM behind the sliding window. One process call is one
// SLAM step over one message from the window; the channel decides the thread.
#ifndef QUORVANE_SLAM_VIO_SLAM_SYNC_SLAM_HPP
#define QUORVANE_SLAM_VIO_SLAM_SYNC_SLAM_HPP

#include "slam/vio_slam/slam_messages.hpp"

namespace aft {

class SyncSlam {
public:
    virtual ~SyncSlam() = default;

    // Reads the message and overwrites the response it is given in place.
    virtual void process(VioToSlamMessage& message, SlamToVioResponse& response) = 0;
};

}  // namespace aft

#endif
