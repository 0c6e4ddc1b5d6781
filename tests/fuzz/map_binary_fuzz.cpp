// A binary map file read into a SLAM map (version check skipped, so that the
// fuzzer reaches every section). The documented refusal is a false result
// with a reason; an exception is a finding. A map that loads must save
// again, what it saves must load, and the map loaded from it must save to
// the same bytes: anything else is a finding.
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz_target.hpp"
#include "slam/map/binary_map_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto map = slam::Map::build();
    std::istringstream in(fuzz::text(data, size));
    std::string refusal;
    if (!slam::readMapBinary(*map, in, true, &refusal)) {
        if (refusal.empty()) std::abort();
        return 0;
    }
    std::ostringstream out;
    if (!slam::writeMapBinary(*map, out, true)) std::abort();
    const auto again = slam::Map::build();
    std::istringstream saved(out.str());
    if (!slam::readMapBinary(*again, saved, false, &refusal)) std::abort();
    std::ostringstream outAgain;
    if (!slam::writeMapBinary(*again, outAgain, true) || outAgain.str() != out.str()) std::abort();
    return 0;
}
