// The text of the exception a call throws, for exact-message checks.
#ifndef QUORVANE_TESTS_COMMON_ERROR_TEXT_HPP
#define QUORVANE_TESTS_COMMON_ERROR_TEXT_HPP

#include <exception>
#include <functional>
#include <string>

namespace test {

inline std::string errorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace test

#endif
