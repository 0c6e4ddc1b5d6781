// Replay of a recording folder: its data.jsonl lines and camera videos fed
// to an engine built through the ordinary quorvane::Vio::Builder, as fast as
// the engine takes them or paced like the live session.
#ifndef QUORVANE_REPLAY_HPP
#define QUORVANE_REPLAY_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <quorvane/output.hpp>
#include <quorvane/types.hpp>
#include <quorvane/vio.hpp>

namespace quorvane {

class Bitmap;

// One camera's image of an output's frame, with the camera's pose.
struct Frame {
    int index = 0;  // camera index
    CameraPose cameraPose{};
    std::shared_ptr<Bitmap> image;  // a copy of the frame's image (a pooled bitmap)
};

// A replay. Made by Replay::Builder::build; nothing is read before one of
// startReplay, runReplay or replayOneLine is called, and the replay cannot be
// restarted once it has ended.
//
// Threads: samples are read on the reading thread (the caller of runReplay
// or replayOneLine, or the replay's own thread after startReplay) and fed to
// the engine on the replay's queue worker, which also runs the sample
// callbacks and, unless the configuration delivers outputs on an output
// thread, the output callbacks. Set every callback, the speed and the
// dry-run mode before starting. An error of the recording, of a filter or of
// an engine input ends the replay: the engine is shut down and the error is
// rethrown by replayOneLine or runReplay, or, after startReplay, by close.
// So is an output file the engine could not write when the replay shut it
// down (Vio::close), when no other error ended the replay.
class Replay {
public:
    class Builder;
    using OutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
    using ExtendedOutputCallback =
        std::function<void(std::shared_ptr<const VioOutput>, const std::vector<std::shared_ptr<const Frame>>&)>;

    // close(), then the engine (its shutdown work) and the replay's threads.
    virtual ~Replay();

    // runReplay on a thread of the replay; a second call only warns.
    virtual void startReplay() = 0;
    // Replays the whole recording on the calling thread, then shuts the
    // engine down.
    virtual void runReplay() = 0;
    // Reads one line and hands it to the queue; false when the replay has
    // ended (the input is exhausted or close was called), after shutting the
    // engine down.
    virtual bool replayOneLine() = 0;
    // 1 real time (the default: a replay stands in for the device it was
    // recorded from), 2 twice as fast, 0 or less as fast as the engine takes
    // the data (what an evaluation such as quorvane_run --replay uses). Read
    // once, when the first frame is paced.
    virtual void setPlaybackSpeed(double speed) = 0;
    // Reads and paces the recording without feeding the engine.
    virtual void setDryRun(bool dryRun) = 0;
    virtual void setOutputCallback(OutputCallback callback) = 0;
    // The output with the images of its frame (one Frame per camera); the
    // images are pooled copies, at most 100 of one colour format held at once.
    virtual void setExtendedOutputCallback(ExtendedOutputCallback callback) = 0;
    // Lets every line already read reach the engine, stops the reading and
    // joins the replay's thread. Callable again, and from any thread but the
    // replay's own (its thread, its queue worker and the callbacks it runs):
    // there it throws "Quorvane error: Replay::close() ...". Rethrows an
    // error that ended a replay started with startReplay (once).
    virtual void close() = 0;
    // The outputs the engine dropped because the caller held all of its
    // pooled outputs (see VioOutput), counted up to the end of the replay
    // (the engine's shutdown included). A replay that ends with dropped
    // outputs says so on standard error: "Quorvane WARN: N outputs dropped
    // ...".
    virtual std::uint64_t droppedOutputs() const = 0;

    // A builder over a recording folder and an engine builder, whose
    // settings (configuration, calibration) the replay merges with the
    // folder's and then changes: the caller's engine builder reflects them
    // after build.
    static Builder builder(const std::string& dataFolder, Vio::Builder vioBuilder);
};

// Settings of a replay. Copies share their settings; each setter returns a
// copy, so calls chain. A builder not made by Replay::builder (a
// default-constructed one) fails every call with "Quorvane error: this
// Replay::Builder holds no settings ...: start from quorvane::Replay::builder(
// folder, quorvane::Vio::builder())".
class Replay::Builder {
public:
    class Data {
    public:
        virtual ~Data();
    };

    Builder() = default;
    explicit Builder(std::shared_ptr<Data> data) : data_(std::move(data)) {}

    // Video files are decoded with the external ffmpeg (default on); off,
    // only PNG frame folders can be read.
    Builder setFfmpeg(bool ffmpeg);
    // The folder's vio_config.yaml is not read (its calibration.json is).
    Builder setIgnoreFolderConfiguration(bool ignore);
    // Skip input until this many seconds after the first frame
    // (skipUntilSeconds; a key of the configuration overrides it).
    Builder setStartTime(double seconds);
    // End at this many seconds after the first frame (runUntilSeconds).
    Builder setStopTime(double seconds);

    // Loads the configuration and calibration, opens the videos and builds
    // the engine. Throws "Quorvane error: no dataFolder" for an empty folder
    // and says so for a file, a missing folder and a sequence folder (the
    // main program's input, frames.txt and imu.txt without data.jsonl:
    // examples/sequence_to_recording.py makes a recording of it); errors of
    // construction are std::runtime_error "Quorvane error: ..."
    // (std::invalid_argument for a refused configuration, as
    // Vio::Builder::build says).
    std::unique_ptr<Replay> build();

    const std::shared_ptr<Data>& data() const { return data_; }

private:
    std::shared_ptr<Data> data_;
};

}  // namespace quorvane

#endif
