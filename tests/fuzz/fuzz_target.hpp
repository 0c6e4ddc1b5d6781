// The entry point of a libFuzzer harness. In a fuzz build libFuzzer drives it;
// in the ordinary build replay_main.cpp feeds it saved inputs. A harness
// returns normally for every input that the code under test handles
// (results and refusals alike); anything else (a sanitizer report, an abort,
// an exception the code must not let out) is a finding.
#ifndef QUORVANE_TESTS_FUZZ_FUZZ_TARGET_HPP
#define QUORVANE_TESTS_FUZZ_FUZZ_TARGET_HPP

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

inline std::string text(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzz

#endif
