// util::KernelLevel: the processor check against the kernel's own flag list,
// and the process-wide level's setter.
#include "util/simd.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "common/kernel_levels.hpp"

namespace {

using util::KernelLevel;

// The instruction-set flags of the first processor in /proc/cpuinfo; empty
// where there is none.
std::set<std::string> cpuFlags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // Only the first line that starts with "flags" is read, because the loop returns as soon
        // as it finds one.
        if (line.rfind("flags", 0) != 0) continue;
        // If the line has no colon, find returns npos and npos + 1 wraps to 0, so the whole line
        // is split into words.
        std::istringstream words(line.substr(line.find(':') + 1));
        std::set<std::string> flags;
        for (std::string word; words >> word;) flags.insert(word);
        return flags;
    }
    return {};
}

TEST(KernelLevel, BestLevelFollowsTheProcessorFlags) {
#if !defined(__x86_64__) || !defined(__linux__)
    GTEST_SKIP() << "the flag list is read from Linux on x86-64";
#else
    const std::set<std::string> flags = cpuFlags();
    if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo";
    // AVX2 needs both avx2 and fma. For example, a flag list with avx2 and sse2 but no fma expects
    // SSE2.
    const KernelLevel expected = flags.count("avx2") && flags.count("fma") ? KernelLevel::AVX2
        : flags.count("sse2")                                              ? KernelLevel::SSE2
                                                                           : KernelLevel::PORTABLE;
    EXPECT_EQ(util::bestKernelLevel(), expected);
#endif
}

TEST(KernelLevel, SetterClampsToTheBestAndEveryLevelBelowRuns) {
    // Built from the current level before any setter call, so it captures the level the loop below
    // is about to change.
    const test::ScopedKernelLevel restore(util::kernelLevel());
    const KernelLevel best = util::bestKernelLevel();
    EXPECT_EQ(util::kernelLevel(), best);  // unless set lower
    for (KernelLevel level : test::allKernelLevels()) {
        SCOPED_TRACE(util::toString(level));
        const KernelLevel set = util::setKernelLevel(level);
        // The setter returns the level it applied, clamped to the best. For example, asking for
        // AVX2 on a processor whose best is SSE2 yields SSE2.
        EXPECT_EQ(set, level <= best ? level : best);
        EXPECT_EQ(util::kernelLevel(), set);
        EXPECT_EQ(util::kernelLevelSupported(level), level <= best);
    }
    // A value below every level falls back to PORTABLE, and a value above every level is clamped
    // to the best.
    EXPECT_EQ(util::setKernelLevel(static_cast<KernelLevel>(-1)), KernelLevel::PORTABLE);
    EXPECT_EQ(util::setKernelLevel(static_cast<KernelLevel>(9)), best);
}

TEST(KernelLevel, Names) {
    EXPECT_STREQ(util::toString(KernelLevel::PORTABLE), "portable");
    EXPECT_STREQ(util::toString(KernelLevel::SSE2), "SSE2");
    EXPECT_STREQ(util::toString(KernelLevel::AVX2), "AVX2");
}

}  // namespace
