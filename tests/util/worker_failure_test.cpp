/*
 * Checks that util::WorkerFailure keeps the first exception captured on another thread, with its
 * type, and that rethrowIfFailed raises it on every call, while rethrowOnce raises it once and
 * clears it so that a later capture is kept again.
 */
#include "util/worker_failure.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

TEST(WorkerFailure, KeepsTheFirstFailureWithItsTypeAndRaisesItEveryTime) {
    util::WorkerFailure failure;
    EXPECT_FALSE(failure.failed());
    EXPECT_NO_THROW(failure.rethrowIfFailed());
    // A null exception_ptr must not count as a failure.
    EXPECT_FALSE(failure.capture(nullptr));

    std::thread([&] {
        try {
            throw std::domain_error("first");
        } catch (...) {
            EXPECT_TRUE(failure.captureCurrent());
        }
        // A second capture is refused while the first one is held.
        EXPECT_FALSE(failure.capture(std::make_exception_ptr(std::runtime_error("second"))));
    }).join();

    EXPECT_TRUE(failure.failed());
    // Two passes show that rethrowIfFailed leaves the failure in place.
    for (int i = 0; i < 2; ++i) {
        try {
            failure.rethrowIfFailed();
            ADD_FAILURE() << "no exception";
        } catch (const std::domain_error& error) {
            EXPECT_STREQ(error.what(), "first");
        }
    }
}

TEST(WorkerFailure, ReportedOnceAFailureIsForgottenAndTheNextOneKept) {
    util::WorkerFailure failure;
    EXPECT_NO_THROW(failure.rethrowOnce());
    failure.capture(std::make_exception_ptr(std::domain_error("first")));
    failure.capture(std::make_exception_ptr(std::runtime_error("dropped")));
    EXPECT_THROW(failure.rethrowOnce(), std::domain_error);
    EXPECT_FALSE(failure.failed());
    EXPECT_NO_THROW(failure.rethrowOnce());
    // The slot is free again after rethrowOnce, so this capture succeeds.
    EXPECT_TRUE(failure.capture(std::make_exception_ptr(std::runtime_error("next"))));
    EXPECT_THROW(failure.rethrowOnce(), std::runtime_error);
}

}  // namespace
