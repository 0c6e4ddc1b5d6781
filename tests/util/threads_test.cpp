/*
 * Tests the thread helpers: setThreadName against the name pthread_getname_np reads back,
 * setCpuAffinity against the mask of the thread it ran on, and checkCpuAffinity, which rejects the
 * same lists without pinning anything. Naming and pinning run on new std::threads so the test's
 * own thread keeps its name and CPU set. Error texts are compared through errorText.
 */
#include "util/threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/sysinfo.h>

#include <thread>

#include "common/error_text.hpp"

namespace {

using test::errorText;

std::string nameAfterSetting(const std::string& name) {
    std::string result;
    std::thread([&] {
        util::setThreadName(name);
        // A zeroed 64-byte buffer is larger than the 16 bytes Linux allows for a thread name,
        // including its terminator.
        char buffer[64] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
        result = buffer;
    }).join();
    return result;
}

TEST(ThreadNames, AreSetAndCutToFifteenBytes) {
    EXPECT_EQ(nameAfterSetting("vio"), "vio");
    // Twenty bytes are cut to the first fifteen.
    EXPECT_EQ(nameAfterSetting("dense reconstruction"), "dense reconstru");
    EXPECT_EQ(nameAfterSetting("123456789012345"), "123456789012345");
    // "é" spans bytes 15 and 16: it is dropped whole rather than split.
    EXPECT_EQ(nameAfterSetting("abcdefghijklmn\xc3\xa9xyz"), "abcdefghijklmn");
    // With one fewer letter, "é" occupies bytes 14 and 15, fits within fifteen bytes, and is kept.
    EXPECT_EQ(nameAfterSetting("abcdefghijklm\xc3\xa9xyz"), "abcdefghijklm\xc3\xa9");
}

// Runs `body` on a fresh thread so pinning never sticks to the test's thread.
std::string onFreshThread(const std::function<void()>& body) {
    std::string text;
    std::thread([&] { text = errorText(body); }).join();
    return text;
}

TEST(CpuAffinity, PinsTheCallingThread) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) ++cpu;

    int pinnedCount = -1;
    bool pinnedToIt = false;
    // The mask is read on the same new thread that was pinned, because pinning applies to the
    // calling thread.
    std::thread([&] {
        util::setCpuAffinity(std::to_string(cpu));
        cpu_set_t now;
        pthread_getaffinity_np(pthread_self(), sizeof(now), &now);
        pinnedCount = CPU_COUNT(&now);
        pinnedToIt = CPU_ISSET(cpu, &now);
    }).join();
    EXPECT_EQ(pinnedCount, 1);
    EXPECT_TRUE(pinnedToIt);
}

TEST(CpuAffinity, EmptyListDoesNothingAndBadListsFail) {
    EXPECT_EQ(onFreshThread([] { util::setCpuAffinity(""); }), "<no error>");
    // get_nprocs_conf counts the configured processors, so its value is one past the highest
    // index: with 8 configured, "8" is refused. "0," + missing shows that one bad entry fails the
    // whole list.
    const std::string missing = std::to_string(get_nprocs_conf());
    for (const std::string& list : {missing, std::string("-1"), std::string("100000"), "0," + missing})
        EXPECT_EQ(onFreshThread([&] { util::setCpuAffinity(list); }), "Quorvane error: x:278") << list;

    // Conversion errors keep the standard library's own exception types.
    std::thread([] {
        EXPECT_THROW(util::setCpuAffinity("0,abc"), std::invalid_argument);
        // An empty piece between commas fails conversion just as letters do; 99999999999 is out of
        // range for the parsed integer.
        EXPECT_THROW(util::setCpuAffinity("1,,2"), std::invalid_argument);
        EXPECT_THROW(util::setCpuAffinity("99999999999"), std::out_of_range);
    }).join();
}

TEST(CpuAffinity, CheckRefusesWhatPinningWouldAndPinsNothing) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    EXPECT_NO_THROW(util::checkCpuAffinity(""));
    EXPECT_NO_THROW(util::checkCpuAffinity("0"));
    EXPECT_EQ(errorText([] { util::checkCpuAffinity(std::to_string(get_nprocs_conf())); }), "Quorvane error: x:278");
    EXPECT_THROW(util::checkCpuAffinity("0,abc"), std::invalid_argument);
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof(after), &after), 0);
    // An unchanged mask shows that checkCpuAffinity validated the lists without pinning the
    // calling thread.
    EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

}  // namespace
