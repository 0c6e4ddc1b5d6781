// Free-form JSON text recorded as one data.jsonl line (recordJsonString).
// A text that is not one JSON document is refused with an exception of the
// standard hierarchy; every accepted text must give exactly one line: a
// single line feed, at its end, after a JSON document.
#include <cstdlib>
#include <exception>

#include <nlohmann/json.hpp>

#include "fuzz_target.hpp"
#include "recorder/json_lines.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string line;
    try {
        line = recorder::jsonStringLine(fuzz::text(data, size));
    } catch (const std::exception&) {
        return 0;
    }
    if (line.empty() || line.find('\n') != line.size() - 1) std::abort();
    if (!nlohmann::json::accept(line)) std::abort();
    return 0;
}
