#include "evaluation/end_to_end_settings.hpp"

namespace evaluation {

std::string endToEndConfiguration() {
    return "vioThread: false\n"
           "deliverAllOutputs: true\n"
           "startupZeroVelocityDuration: 0.3\n"
           "asyncOutputs: false\n";
}

simulation::SequenceParameters endToEndSequence(double duration, std::uint64_t seed) {
    simulation::SequenceParameters p;
    p.duration = duration;
    p.seed = seed;
    p.trajectory.restSeconds = 0.4;
    p.trajectory.rampSeconds = 0.6;
    // Sensor noise of one grey level: a camera at rest never repeats an
    // image exactly (the duplicate-frame check drops repeated ones).
    p.imageNoiseStd = 1.0;
    return p;
}

simulation::SequenceParameters harderSequence(double duration, std::uint64_t seed, double readout) {
    simulation::SequenceParameters p = endToEndSequence(duration, seed);
    simulation::TrajectoryParameters lively = simulation::TrajectoryParameters::lively();
    lively.restSeconds = p.trajectory.restSeconds;
    lively.rampSeconds = p.trajectory.rampSeconds;
    p.trajectory = lively;
    for (api::CameraCalibration& camera : p.cameras) camera.shutterRollTimeSeconds = readout;
    return p;
}

}  // namespace evaluation
