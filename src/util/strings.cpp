#include "util/strings.hpp"

#include <algorithm>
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

std::string withoutPrefix(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
}

namespace {

// Levenshtein distance of the two texts, letter case ignored, when it is at
// most `limit`; otherwise some value above `limit`. Work stops as soon as
// the distance must exceed the limit: at once for lengths further apart,
// else at the first row whose every entry does.
std::size_t editDistanceWithin(const std::string& a, const std::string& b, std::size_t limit) {
    const std::size_t lengthGap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    if (lengthGap > limit) return limit + 1;
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        std::size_t rowMinimum = row[0];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                std::tolower(static_cast<unsigned char>(b[j - 1]));
            const std::size_t next = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = row[j];
            row[j] = next;
            rowMinimum = std::min(rowMinimum, next);
        }
        // A row's entries never decrease into the next row's minimum.
        if (rowMinimum > limit) return limit + 1;
    }
    return row[b.size()];
}

}  // namespace

std::string nearestName(const std::string& name, const std::vector<std::string>& candidates) {
    std::string best;
    // Only a closer candidate than the best so far matters.
    std::size_t bestDistance = std::max<std::size_t>(2, name.size() / 5) + 1;
    for (const std::string& candidate : candidates) {
        const std::size_t distance = editDistanceWithin(name, candidate, bestDistance - 1);
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
            if (distance == 0) break;
        }
    }
    return best;
}

int positiveModulo(int a, int b) {
    const int remainder = a % b;
    return remainder < 0 ? remainder + b : remainder;
}

}  // namespace util
