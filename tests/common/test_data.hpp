// Data that tests read from outside the repository, such as OpenCV's sample
// images (installed by scripts/setup). Where it is missing a test skips,
// except under QUORVANE_REQUIRE_TEST_DATA=1 (set by scripts/test): there it
// fails, so CI cannot lose the data silently.
#ifndef QUORVANE_TESTS_COMMON_TEST_DATA_HPP
#define QUORVANE_TESTS_COMMON_TEST_DATA_HPP

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace test {

inline bool testDataRequired() {
    const char* value = std::getenv("QUORVANE_REQUIRE_TEST_DATA");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace test

// Ends the current test (or SetUp) when `available` is false: a failure
// where test data is required, else a skip. `what` names the missing data.
#define QUORVANE_REQUIRE_TEST_DATA(available, what) \
    do { \
        if (!(available)) { \
            if (::test::testDataRequired()) FAIL() << "test data missing: " << (what); \
            GTEST_SKIP() << "test data missing: " << (what); \
        } \
    } while (false)

#endif
