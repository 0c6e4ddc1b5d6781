/*
 * Implements the exported Replay::Builder on an api::ReplayBuilderData record. builder() creates
 * the record, and each setter writes into it through replayBuilderData and returns a builder
 * holding it. build() checks the data folder before handing the record to buildInternalReplay.
 * Every setter and build() throws for a builder whose record is not a ReplayBuilderData.
 */
#include <stdexcept>
#include <string>

#include "replay_driver/internal_replay.hpp"
#include "replay_driver/replay_builder_data.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace api {

ReplayBuilderData& replayBuilderData(const quorvane::Replay::Builder& builder) {
    // A null record also fails the cast and gets the same error.
    auto* data = dynamic_cast<ReplayBuilderData*>(builder.data().get());
    if (data == nullptr) {
        util::throwError(
            "this Replay::Builder holds no settings (it was not made by quorvane::Replay::builder()): start from "
            "quorvane::Replay::builder(folder, quorvane::Vio::builder())");
    }
    return *data;
}

}  // namespace api

namespace quorvane {
namespace {

// A folder of the sequence format (docs/formats.md) without a recording's
// data.jsonl.
bool isSequenceFolder(const std::string& folder) {
    // Requires all three: no data.jsonl, but both frames.txt and imu.txt.
    return !util::fileExists(util::joinPath(folder, "data.jsonl")) &&
        util::fileExists(util::joinPath(folder, "frames.txt")) && util::fileExists(util::joinPath(folder, "imu.txt"));
}

}  // namespace

Replay::~Replay() = default;
Replay::Builder::Data::~Data() = default;

Replay::Builder Replay::builder(const std::string& dataFolder, Vio::Builder vioBuilder) {
    auto data = std::make_shared<api::ReplayBuilderData>();
    data->dataFolder = dataFolder;
    data->vioBuilder = std::move(vioBuilder);
    // The record is shared, so setters called on copies of this builder change the same settings.
    return Builder(std::move(data));
}

Replay::Builder Replay::Builder::setFfmpeg(bool ffmpeg) {
    api::replayBuilderData(*this).ffmpeg = ffmpeg;
    return *this;
}

Replay::Builder Replay::Builder::setIgnoreFolderConfiguration(bool ignore) {
    api::replayBuilderData(*this).ignoreFolderConfiguration = ignore;
    return *this;
}

Replay::Builder Replay::Builder::setStartTime(double seconds) {
    api::ReplayBuilderData& data = api::replayBuilderData(*this);
    data.startTime = seconds;
    // The flag separates a start time of 0 from no start time.
    data.hasStartTime = true;
    return *this;
}

Replay::Builder Replay::Builder::setStopTime(double seconds) {
    api::ReplayBuilderData& data = api::replayBuilderData(*this);
    data.stopTime = seconds;
    data.hasStopTime = true;
    return *this;
}

std::unique_ptr<Replay> Replay::Builder::build() {
    api::ReplayBuilderData& data = api::replayBuilderData(*this);
    if (data.dataFolder.empty()) util::throwError("no dataFolder");
    // Said before anything is looked up in it (or beside it).
    if (util::fileExists(data.dataFolder)) {
        util::throwError("%s is a file, not a recording folder (one holding data.jsonl and calibration.json)",
            data.dataFolder.c_str());
    }
    if (!util::isDirectory(data.dataFolder)) {
        util::throwError("no recording folder %s: it does not exist", data.dataFolder.c_str());
    }
    // Sequence folders get a message naming both ways to run them, instead of failing later on a
    // missing data.jsonl.
    if (isSequenceFolder(data.dataFolder)) {
        // Not cut to an error's usual length: the folder is named twice.
        const std::string& folder = data.dataFolder;
        throw std::runtime_error(util::withErrorPrefix(folder +
            " is a sequence folder (frames.txt, imu.txt, cam0/), not a recording (data.jsonl): make a recording of "
            "it with `python3 examples/sequence_to_recording.py " +
            folder + " RECORDING` and replay that, or run it with `quorvane_run --sequence " + folder + "`"));
    }
    // All further checks of the record happen while the replay is constructed.
    return api::buildInternalReplay(data);
}

}  // namespace quorvane
