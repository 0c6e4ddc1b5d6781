// Exercises the engine's layers that exist so far and prints what they did.
#include <iostream>

#include "util/error.hpp"

int main() {
    std::cout << util::format("quorvane: formatting %s\n", "ok");
    try {
        util::throwError("sample error %d", 1);
    } catch (const std::runtime_error& e) {
        std::cout << "error path: " << e.what() << "\n";
    }
    return 0;
}
