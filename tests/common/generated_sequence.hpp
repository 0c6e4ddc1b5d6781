// The end-to-end sequence rendered while it is first read, for tests that
// run the engine over it, once or several times.
#ifndef QUORVANE_TESTS_COMMON_GENERATED_SEQUENCE_HPP
#define QUORVANE_TESTS_COMMON_GENERATED_SEQUENCE_HPP

#include <cstdint>
#include <memory>

#include "common/kept_images_input.hpp"
#include "evaluation/end_to_end_settings.hpp"
#include "evaluation/sequence_input.hpp"
#include "simulation/sequence.hpp"

namespace test {

struct GeneratedSequence {
    std::unique_ptr<simulation::SequenceGenerator> generator;
    std::unique_ptr<evaluation::SequenceInput> input;  // reads `generator`, so goes first
};

// evaluation::endToEndSequence(duration, seed), rendered on four threads,
// its images kept for the next run.
inline GeneratedSequence generatedEndToEndSequence(double duration, std::uint64_t seed) {
    GeneratedSequence sequence;
    sequence.generator = simulation::SequenceGenerator::build(evaluation::endToEndSequence(duration, seed));
    sequence.input =
        std::make_unique<KeptImagesInput>(evaluation::SequenceInput::fromGenerator(*sequence.generator, 4));
    return sequence;
}

}  // namespace test

#endif
