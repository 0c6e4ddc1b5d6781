// A test suite around one engine run over one generated sequence: the
// sequence is rendered and run once per suite (its images kept for the
// suite's further runs), and every test of the suite is skipped (a failure
// under scripts/test) without OpenCV's sample images.
#ifndef QUORVANE_TESTS_EVALUATION_SEQUENCE_RUN_SUITE_HPP
#define QUORVANE_TESTS_EVALUATION_SEQUENCE_RUN_SUITE_HPP

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/kept_images_input.hpp"
#include "common/photos.hpp"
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
    struct Shared {
        std::unique_ptr<simulation::SequenceGenerator> generator;
        std::unique_ptr<evaluation::SequenceInput> input;  // reads the generator
        evaluation::RunResult run;
    };

    static void SetUpTestSuite() {
        if (!test::photosAvailable()) return;
        auto shared = std::make_unique<Shared>();
        shared->generator = simulation::SequenceGenerator::build(Suite::sequence());
        shared->input =
            std::make_unique<KeptImagesInput>(evaluation::SequenceInput::fromGenerator(*shared->generator, 4));
        shared->run = evaluation::runEngine(*shared->input, {Suite::configuration()});
        shared_ = shared.release();
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    void SetUp() override { QUORVANE_REQUIRE_TEST_DATA(shared_ != nullptr, "OpenCV sample images"); }

    static const evaluation::SequenceInput& sequenceInput() { return *shared_->input; }
    static const evaluation::RunResult& engineRun() { return shared_->run; }

private:
    static Shared* shared_;
};

template <typename Suite>
typename SequenceRunSuite<Suite>::Shared* SequenceRunSuite<Suite>::shared_ = nullptr;

}  // namespace test

#endif
