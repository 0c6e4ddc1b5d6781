// Tests of vector kernels at every kernel level (util/simd.hpp).
//
// A suite derived from KernelLevelTest, or from KernelLevelCaseTest<Case>
// for a table of cases, runs each test once per level, with the process-wide
// level set for the test; a level the processor lacks is skipped. A test
// whose fast path needs a level asks `atLeast(level)` and checks the portable
// path below it instead of skipping the whole test.
#ifndef QUORVANE_TESTS_COMMON_KERNEL_LEVELS_HPP
#define QUORVANE_TESTS_COMMON_KERNEL_LEVELS_HPP

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "util/simd.hpp"

namespace util {
inline void PrintTo(KernelLevel level, std::ostream* out) { *out << toString(level); }
}  // namespace util

namespace test {

inline std::vector<util::KernelLevel> allKernelLevels() {
    return {util::KernelLevel::PORTABLE, util::KernelLevel::SSE2, util::KernelLevel::AVX2};
}

// Sets the process-wide level for its lifetime and restores the earlier one.
class ScopedKernelLevel {
public:
    explicit ScopedKernelLevel(util::KernelLevel level) : previous_(util::kernelLevel()) {
        util::setKernelLevel(level);
    }
    ~ScopedKernelLevel() { util::setKernelLevel(previous_); }
    ScopedKernelLevel(const ScopedKernelLevel&) = delete;
    ScopedKernelLevel& operator=(const ScopedKernelLevel&) = delete;

private:
    util::KernelLevel previous_;
};

// A fixture running each test at the level of its parameter: a level, or a
// (level, case) tuple.
template <class Param>
class KernelLevelFixture : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        if (!util::kernelLevelSupported(level()))
            GTEST_SKIP() << "this processor lacks the " << util::toString(level()) << " kernels";
        util::setKernelLevel(level());
        ASSERT_EQ(util::kernelLevel(), level());
    }
    void TearDown() override { util::setKernelLevel(previous_); }

    util::KernelLevel level() const { return levelOf(this->GetParam()); }
    // Whether the kernels of `wanted` run in this test.
    bool atLeast(util::KernelLevel wanted) const { return level() >= wanted; }
    // The case of a (level, case) parameter.
    const auto& testCase() const { return std::get<1>(this->GetParam()); }

private:
    static util::KernelLevel levelOf(util::KernelLevel level) { return level; }
    template <class Case>
    static util::KernelLevel levelOf(const std::tuple<util::KernelLevel, Case>& param) {
        return std::get<0>(param);
    }

    util::KernelLevel previous_ = util::kernelLevel();
};

using KernelLevelTest = KernelLevelFixture<util::KernelLevel>;
template <class Case>
using KernelLevelCaseTest = KernelLevelFixture<std::tuple<util::KernelLevel, Case>>;

inline std::string kernelLevelName(const ::testing::TestParamInfo<util::KernelLevel>& info) {
    return util::toString(info.param);
}

// Test names "<case>_<level>" from `name(case)`.
template <class Case, class Name>
auto kernelLevelCaseName(Name name) {
    return [name](const ::testing::TestParamInfo<std::tuple<util::KernelLevel, Case>>& info) {
        return std::string(name(std::get<1>(info.param))) + "_" + util::toString(std::get<0>(info.param));
    };
}

}  // namespace test

// Instantiates the KernelLevelTest `suite` at every level.
#define QUORVANE_INSTANTIATE_KERNEL_LEVELS(suite) \
    INSTANTIATE_TEST_SUITE_P(Levels, suite, ::testing::ValuesIn(::test::allKernelLevels()), ::test::kernelLevelName)

// Instantiates the KernelLevelCaseTest<Case> `suite` at every level for each
// of `cases` (a gtest generator), naming tests with `name(case)`.
#define QUORVANE_INSTANTIATE_KERNEL_LEVELS_AND_CASES(suite, Case, cases, name) \
    INSTANTIATE_TEST_SUITE_P(Levels, suite, ::testing::Combine(::testing::ValuesIn(::test::allKernelLevels()), cases), \
        ::test::kernelLevelCaseName<Case>(name))

#endif
