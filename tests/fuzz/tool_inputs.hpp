// The refusals the calibration tool documents for its inputs, shared by its
// harnesses. The tool's errors are std::runtime_error "Quorvane <message>",
// a refused value std::invalid_argument of the same form
// (util/tool_error.hpp); its JSON readers also let the JSON library's type
// errors and missing keys or elements through. The library's parse errors
// and its number overflow ("1e400") are findings: the tool reports those as
// its own errors naming the file and the field.
#ifndef QUORVANE_TESTS_FUZZ_TOOL_INPUTS_HPP
#define QUORVANE_TESTS_FUZZ_TOOL_INPUTS_HPP

#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace fuzz {

// Runs `read`, letting the tool's documented refusals end it quietly.
template <typename Read>
void readToolInput(const Read& read) {
    try {
        read();
    } catch (const nlohmann::json::type_error&) {
    } catch (const nlohmann::json::out_of_range& e) {
        if (e.id == 406) throw;  // number overflow
    } catch (const std::runtime_error& e) {
        if (std::strncmp(e.what(), "Quorvane ", 9) != 0) throw;
    } catch (const std::invalid_argument& e) {
        if (std::strncmp(e.what(), "Quorvane ", 9) != 0) throw;
    }
}

}  // namespace fuzz

#endif
