// A JSON configuration loaded into the parameter record. Refusals are
// exceptions of the standard hierarchy (the parser's own, nlohmann json's).
#include <exception>
#include <sstream>

#include "fuzz_target.hpp"
#include "parameters/parameter_loading.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    odometry::Parameters parameters;
    std::istringstream stream(fuzz::text(data, size));
    try {
        odometry::loadParametersFromJson(parameters, stream);
    } catch (const std::exception&) {
    }
    return 0;
}
