#include "util/strings.hpp"

#include <cctype>

#include "util/parse_list.hpp"

namespace util {

std::vector<std::string> splitString(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    parseList<std::string>(text, pieces, delimiter, [](const std::string& piece) { return piece; });
    return pieces;
}

std::string toUpper(const std::string& text) {
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

int positiveModulo(int a, int b) {
    const int remainder = a % b;
    return remainder < 0 ? remainder + b : remainder;
}

}  // namespace util
