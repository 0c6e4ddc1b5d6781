// The end-to-end sequence rendered while it is read, for tests that run the
// engine over it.
#ifndef QUORVANE_TESTS_COMMON_GENERATED_SEQUENCE_HPP
#define QUORVANE_TESTS_COMMON_GENERATED_SEQUENCE_HPP

#include <cstdint>
#include <memory>

#include "evaluation/end_to_end_settings.hpp"
#include "evaluation/sequence_input.hpp"
#include "simulation/sequence.hpp"

namespace test {

struct GeneratedSequence {
    std::unique_ptr<simulation::SequenceGenerator> generator;
    std::unique_ptr<evaluation::SequenceInput> input;  // reads `generator`, so goes first
};

// evaluation::endToEndSequence(duration, seed), rendered on four threads.
inline GeneratedSequence generatedEndToEndSequence(double duration, std::uint64_t seed) {
    GeneratedSequence sequence;
    sequence.generator = simulation::SequenceGenerator::build(evaluation::endToEndSequence(duration, seed));
    sequence.input = evaluation::SequenceInput::fromGenerator(*sequence.generator, 4);
    return sequence;
}

}  // namespace test

#endif
