// Internal checks of the front door ("Quorvane error: x:N").
#ifndef QUORVANE_FRONT_DOOR_FRONT_DOOR_CHECKS_HPP
#define QUORVANE_FRONT_DOOR_FRONT_DOOR_CHECKS_HPP

namespace api {

enum FrontDoorCheck : int {
    kCheckNegativeTag = 4101,            // a frame input with a negative tag
    kCheckNullFeatures = 4102,           // a feature count without features
    kCheckNullFrameSet = 4103,           // addFrameSet(nullptr)
    kCheckRecordWithoutRecorder = 4104,  // recordFrame without a recording
    kCheckRecordArguments = 4105,        // recordFrame without its parameters or bitmaps
    kCheckNoControl = 4106,              // a frame to process without odometry
    kCheckCameraIndex = 4107,            // a rectified camera beyond the camera lists
};

}  // namespace api

#endif
