// Small string and number helpers.
#ifndef QUORVANE_UTIL_STRINGS_HPP
#define QUORVANE_UTIL_STRINGS_HPP

#include <string>
#include <vector>

namespace util {

// Pieces between delimiters, read as successive lines ending at `delimiter`:
// "a,,b" keeps its empty middle piece, "a," gives one piece, "" none.
std::vector<std::string> splitString(const std::string& text, char delimiter);

// Upper-cased copy (only a to z change).
std::string toUpper(const std::string& text);

// `text` without a leading `prefix` (unchanged when it does not start so):
// an error's text without "Quorvane error: " for a message that wraps it.
std::string withoutPrefix(const std::string& text, const std::string& prefix);

// The candidate closest to `name` by edit distance (insertions, deletions,
// substitutions; letter case ignored), or empty when none is within
// max(2, length / 5) edits: the "did you mean" of a misspelt key.
std::string nearestName(const std::string& name, const std::vector<std::string>& candidates);

// a mod b in 0 .. b - 1, also for negative a; b must be positive.
int positiveModulo(int a, int b);

}  // namespace util

#endif
