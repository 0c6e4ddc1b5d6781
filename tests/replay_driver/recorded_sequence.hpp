// A short synthetic sequence run live through the engine's public interface
// while the engine records its inputs: the live run and the recording folder
// a replay must reproduce it from.
#ifndef QUORVANE_TESTS_REPLAY_DRIVER_RECORDED_SEQUENCE_HPP
#define QUORVANE_TESTS_REPLAY_DRIVER_RECORDED_SEQUENCE_HPP

#include <memory>
#include <string>

#include "common/photos.hpp"
#include "common/temp_folder.hpp"
#include "evaluation/end_to_end_settings.hpp"
#include "evaluation/engine_run.hpp"
#include "evaluation/sequence_input.hpp"
#include "simulation/room.hpp"
#include "simulation/sequence.hpp"
#include "util/files.hpp"

namespace test {

class RecordedSequence {
public:
    // Null where OpenCV's sample images are missing.
    static std::unique_ptr<RecordedSequence> make(double duration) {
        if (!test::photosAvailable()) return nullptr;
        return std::unique_ptr<RecordedSequence>(new RecordedSequence(duration));
    }
    RecordedSequence(const RecordedSequence&) = delete;
    RecordedSequence& operator=(const RecordedSequence&) = delete;

    const evaluation::SequenceInput& input() const { return *input_; }
    const evaluation::RunResult& live() const { return live_; }
    const std::string& recording() const { return recording_; }
    const std::string& calibration() const { return calibration_; }

private:
    explicit RecordedSequence(double duration) {
        const std::string sequence = root_ / "sequence";
        recording_ = root_ / "recording";
        simulation::SequenceGenerator::build(evaluation::endToEndSequence(duration, 1))->write(sequence, 4);
        input_ = evaluation::SequenceInput::loadFolder(sequence);
        calibration_ = util::readFile(sequence + "/calibration.json");
        live_ = evaluation::runEngine(*input_, {evaluation::endToEndConfiguration(), recording_});
    }

    TempFolder root_;
    std::string recording_;
    std::string calibration_;
    std::unique_ptr<evaluation::SequenceInput> input_;
    evaluation::RunResult live_;
};

}  // namespace test

#endif
