// Command-line items (one per input line) loaded into the command-line
// options and the parameter record. Refusals and the help request are
// standard exceptions.
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "parameters/command_line_parameters.hpp"
#include "parameters/parameter_loading.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const CommandLineParameters kDefaults(0, nullptr, true);
    std::vector<std::string> items = {"quorvane"};
    std::istringstream lines(fuzz::text(data, size));
    for (std::string line; std::getline(lines, line);) {
        // A program receives C strings: an item ends at its first NUL.
        line = line.c_str();
        items.push_back(line);
    }
    std::vector<const char*> argv;
    for (const std::string& item : items) argv.push_back(item.c_str());
    CommandLineParameters commandLine = kDefaults;
    try {
        odometry::loadParametersFromArguments(commandLine, static_cast<int>(argv.size()), argv.data(), true);
    } catch (const std::exception&) {
    }
    return 0;
}
