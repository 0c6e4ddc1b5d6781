// A binary map file read into a SLAM map (version check skipped, so that the
// fuzzer reaches every section). Documented refusals are a false result and
// std::runtime_error "Quorvane error: ..." (internal checks, unknown camera
// models). A map that loads must save again, what it saves must load, and the
// map loaded from it must save to the same bytes: anything else is a finding.
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "fuzz_target.hpp"
#include "slam/map/binary_map_file.hpp"

namespace {

bool documentedRefusal(const std::runtime_error& e) { return std::strncmp(e.what(), "Quorvane error: ", 16) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto map = slam::Map::build();
    std::istringstream in(fuzz::text(data, size));
    bool loaded = false;
    try {
        loaded = slam::readMapBinary(*map, in, true);
    } catch (const std::runtime_error& e) {
        if (!documentedRefusal(e)) throw;
    }
    if (!loaded) return 0;
    std::ostringstream out;
    if (!slam::writeMapBinary(*map, out, true)) std::abort();
    const auto again = slam::Map::build();
    std::istringstream saved(out.str());
    if (!slam::readMapBinary(*again, saved, false)) std::abort();
    std::ostringstream outAgain;
    if (!slam::writeMapBinary(*again, outAgain, true) || outAgain.str() != out.str()) std::abort();
    return 0;
}
