// The text files of a sequence folder (imu.txt, ground_truth.txt,
// frames.txt), given as one input with the three texts separated by lines
// "%%" (missing texts are empty), parsed and checked by the sequence reader.
// Its documented refusal is a std::runtime_error "Quorvane error: ..."; any
// other exception escaping it, or tables it accepts that break its promises
// (increasing times, finite values, unit quaternions, a pose per frame
// time), is a finding.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "evaluation/sequence_input.hpp"
#include "fuzz_target.hpp"

namespace {

// The part of `text` before the next "\n%%\n" from `at`, moving `at` past it.
std::string nextPart(const std::string& text, std::size_t& at) {
    static const std::string separator = "\n%%\n";
    if (at >= text.size()) return {};
    const std::size_t end = text.find(separator, at);
    const std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + separator.size();
    return part;
}

void require(bool promise) {
    if (!promise) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fuzz::text(data, size);
    std::size_t at = 0;
    const std::string imu = nextPart(text, at);
    const std::string truth = nextPart(text, at);
    const std::string frames = nextPart(text, at);
    evaluation::SequenceTables tables;
    try {
        tables = evaluation::parseSequenceTables(imu, truth, frames);
    } catch (const std::runtime_error& e) {
        if (std::strncmp(e.what(), "Quorvane error: ", 16) != 0) throw;
        return 0;
    }
    require(tables.imu.size() >= 2 && tables.truth.size() >= 2 && !tables.frameTimes.empty());
    require(tables.frameTimes.size() == tables.frameTruth.size());
    for (std::size_t i = 0; i < tables.imu.size(); ++i) {
        require(std::isfinite(tables.imu[i].t) && tables.imu[i].gyroscope.allFinite() &&
            tables.imu[i].accelerometer.allFinite());
        if (i > 0) require(tables.imu[i].t > tables.imu[i - 1].t);
    }
    for (std::size_t i = 0; i < tables.truth.size(); ++i) {
        require(std::abs(tables.truth[i].world_q_imu.norm() - 1) < 1e-9 && tables.truth[i].world_p_imu.allFinite());
        if (i > 0) require(tables.truth[i].t > tables.truth[i - 1].t);
    }
    for (std::size_t k = 1; k < tables.frameTimes.size(); ++k) require(tables.frameTimes[k] > tables.frameTimes[k - 1]);
    return 0;
}
