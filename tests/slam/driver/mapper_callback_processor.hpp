// Output processors for the SLAM's tests that say they have a mapper
// callback and do nothing else, or (derived) do something with the tasks.
#ifndef QUORVANE_TESTS_SLAM_DRIVER_MAPPER_CALLBACK_PROCESSOR_HPP
#define QUORVANE_TESTS_SLAM_DRIVER_MAPPER_CALLBACK_PROCESSOR_HPP

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/output_processor.hpp"

namespace test {

// Every operation but addMapperOutput, as a processor with a mapper callback.
class ProcessorBase : public api::OutputProcessor {
public:
    void addVioOutput(std::shared_ptr<const quorvane::VioOutput>) override {}
    void setOutputCallback(const OutputCallback&) override {}
    void setMapperCallback(const MapperCallback&) override {}
    bool hasMapperCallback() const override { return true; }
    void rethrowCallbackFailure() override {}
    void addOutputFailure(const std::string& message) override { outputFailures.push_back(message); }
    std::vector<std::string> takeOutputFailures() override { return std::exchange(outputFailures, {}); }
    bool hasOutput() override { return false; }
    std::shared_ptr<const quorvane::VioOutput> getOutput() override { return nullptr; }
    std::shared_ptr<const quorvane::VioOutput> waitForOutput() override { return nullptr; }
    int waitingPollers() override { return 0; }

    std::vector<std::string> outputFailures;
};

// A processor that only says it has a mapper callback.
class MapperCallbackProcessor : public ProcessorBase {
public:
    void addMapperOutput(std::shared_ptr<api::MapperOutputTask>) override {}
};

}  // namespace test

#endif
