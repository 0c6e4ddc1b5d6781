// The statistics of one re-recognition and loop-closure attempt. Re-recognition
// writes the counts and its outcome, the loop-closure optimiser the fields
// after them; the SLAM driver shows them through its debug publisher.
#ifndef QUORVANE_SLAM_LOOP_CLOSURE_LOOP_CLOSURE_STATS_HPP
#define QUORVANE_SLAM_LOOP_CLOSURE_LOOP_CLOSURE_STATS_HPP

#include <cstdint>

namespace slam {

struct LoopClosureStats {
    // Outcome of the recognition: SUCCESS, or the stage that failed.
    enum Status : int {
        SUCCESS = 0,
        NO_CANDIDATES = 1,           // no candidate map point
        TOO_FEW_RANSAC_MATCHES = 2,  // too few matches after the descriptor estimate
        TOO_FEW_REPROJECTION = 3,    // too few matches after the reprojection search
        VERIFICATION_FAILED = 4,     // second estimate failed or kept too few inliers
        TOO_FEW_VOTES = 5,           // no old key frame with enough votes
        NOT_TRIED = 6,               // neither pose prior nor descriptor matching asked for
    };

    // Written by re-recognition.
    int status = SUCCESS;
    std::uint64_t mapPointsWithDescriptors = 0;  // the key frame's map points that have descriptors
    std::uint64_t candidateCount = 0;
    std::uint64_t descriptorMatchCount = 0;
    std::uint64_t ransacInlierCount = 0;        // matches left by the first estimate
    std::uint64_t reprojectionMatchCount = 0;   // matches added by the reprojection search
    std::uint64_t voteCount = 0;                // votes of the key frame with the most votes
    std::uint64_t verificationInlierCount = 0;  // matches left by the second estimate
    double keyFrameDistance = 0;                // metres between the key frame and the most voted one
    bool pnpFound = false;                      // method flags of the first estimate
    bool alignmentFound = false;

    // Written by loop-closure optimisation.
    bool loopClosureTried = false;
    std::uint64_t chainLength = 0;
    bool optimizationFailed = false;
    bool odometryLinksInvalid = false;
    bool gravityCheckFailed = false;
    bool landmarkCheckFailed = false;
    double maxGravityAngleDegrees = 0;
};

}  // namespace slam

#endif
