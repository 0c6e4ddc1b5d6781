// A test suite around one engine run over one generated sequence: the
// sequence is rendered and run once per suite, and every test of the suite
// is skipped (a failure under scripts/test) without OpenCV's sample images.
#ifndef QUORVANE_TESTS_EVALUATION_SEQUENCE_RUN_SUITE_HPP
#define QUORVANE_TESTS_EVALUATION_SEQUENCE_RUN_SUITE_HPP

#include <gtest/gtest.h>

#include <string>

#include "common/test_data.hpp"
#include "evaluation/engine_run.hpp"
#include "evaluation/sequence_input.hpp"
#include "simulation/room.hpp"
#include "simulation/sequence.hpp"
#include "util/files.hpp"

namespace test {

// `Suite` names the run: static `sequence()` (simulation::SequenceParameters)
// and static `configuration()` (the engine's YAML).
template <typename Suite>
class SequenceRunSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!util::fileExists(std::string(simulation::kDefaultPhotoDirectory) + "/graf1.png")) return;
        generator_ = simulation::SequenceGenerator::build(Suite::sequence()).release();
        input_ = evaluation::SequenceInput::fromGenerator(*generator_, 4).release();
        run_ = new evaluation::RunResult(evaluation::runEngine(*input_, {Suite::configuration()}));
    }
    static void TearDownTestSuite() {
        delete run_;
        delete input_;
        delete generator_;
        run_ = nullptr;
        input_ = nullptr;
        generator_ = nullptr;
    }
    void SetUp() override { QUORVANE_REQUIRE_TEST_DATA(generator_ != nullptr, "OpenCV sample images"); }

    static simulation::SequenceGenerator* generator_;
    static evaluation::SequenceInput* input_;
    static evaluation::RunResult* run_;
};

template <typename Suite>
simulation::SequenceGenerator* SequenceRunSuite<Suite>::generator_ = nullptr;
template <typename Suite>
evaluation::SequenceInput* SequenceRunSuite<Suite>::input_ = nullptr;
template <typename Suite>
evaluation::RunResult* SequenceRunSuite<Suite>::run_ = nullptr;

}  // namespace test

#endif
