// The replay's interface beyond the exported quorvane::Replay: sample
// callbacks, the run-time toggled filters and access to the parameter record
// and the engine, for the bindings and for tools.
#ifndef QUORVANE_REPLAY_DRIVER_INTERNAL_REPLAY_HPP
#define QUORVANE_REPLAY_DRIVER_INTERNAL_REPLAY_HPP

#include <functional>
#include <memory>

#include <quorvane/replay.hpp>

#include "front_door/internal_api.hpp"
#include "parameters/command_line_parameters.hpp"
#include "replay/input_sample.hpp"

namespace api {

class InternalReplay : public quorvane::Replay {
public:
    using RawSampleCallback = std::function<void(const odometry::InputSample&)>;
    // The sample and the seconds its pacing waited.
    using TimedSampleCallback = std::function<void(const odometry::InputSample&, double)>;

    // Called on the queue worker for every sample read, before it is fed
    // (the raw one) and after (the timed one), also in dry-run mode. Set
    // before starting.
    virtual void setRawSampleCallback(RawSampleCallback callback) = 0;
    virtual void setTimedSampleCallback(TimedSampleCallback callback) = 0;
    // Forwarded to the engine (InternalAPI); set before starting.
    virtual void setVisualizationEnabled(bool enabled) = 0;
    virtual void connectDebugAPI(odometry::DebugAPI& debugApi) = 0;
    // 0 the GNSS-pause filter, 1 the simulated-occlusion filter; other kinds
    // do nothing. The first toggle of a kind stacks its filter on the chain:
    // call it before starting, or between replayOneLine calls.
    virtual void toggleInputFilter(int kind) = 0;
    // The one parameter record of the replay and its engine.
    virtual std::shared_ptr<CommandLineParameters> parameters() = 0;
    // The engine; null once the replay has ended.
    virtual quorvane::Vio* vioApi() = 0;
};

struct ReplayBuilderData;

// The replay of quorvane::Replay::Builder::build; takes the engine builder
// out of `data` only by sharing it (the caller's engine builder sees the
// merged configuration, the calibration and the parameter record).
std::unique_ptr<InternalReplay> buildInternalReplay(ReplayBuilderData& data);

}  // namespace api

#endif
