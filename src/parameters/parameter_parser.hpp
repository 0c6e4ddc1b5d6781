// Key-value parameters from one configuration source, read by typed getters.
//
// A parser collects keys from command-line items (-key=value, --key=value,
// -flag), a JSON object or a YAML map, answers typed reads by key or by the
// salted SHA-256 digest of the key, remembers which keys were read and
// finally rejects every key that nothing read. One parser serves one load on
// one thread.
//
// Errors carry no "Quorvane error: " prefix (the loaders of
// parameter_loading.hpp add it): std::invalid_argument for a value that does
// not convert (from items, JSON and YAML alike "invalid integer value for
// maxTracks: abc", naming the key and the value; a boolean's adds "(give
// true or false)") or a repeated item, std::runtime_error for a malformed
// item, a document of the wrong shape, a missing key and the final
// rejection; the syntax errors of yaml-cpp and nlohmann json pass through
// with the libraries' own texts.
#ifndef QUORVANE_PARAMETERS_PARAMETER_PARSER_HPP
#define QUORVANE_PARAMETERS_PARAMETER_PARSER_HPP

#include <array>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>

class ParameterParser {
public:
    // SHA-256 of the salt followed by the key name, standard byte order.
    using Digest = std::array<unsigned char, 32>;

    ParameterParser();
    ~ParameterParser();
    ParameterParser(const ParameterParser&) = delete;
    ParameterParser& operator=(const ParameterParser&) = delete;

    // Adds items 1 to argc-1 (item 0 is the program name).
    void parseArguments(int argc, const char* const* argv);
    // Reads one JSON value, which must be an object whose member values are
    // strings, numbers, booleans or lists of them, taken as the items
    // "value", "0.5", "true" and "a,b" (a list's texts may hold no comma);
    // anything else fails with a std::runtime_error "JSON parameters: ..."
    // naming what was found, text that is not JSON with "Quorvane error: the
    // JSON configuration is not valid JSON: ..." or, when it looks like a
    // file's path (util::looksLikeFilePath), "Quorvane error: the JSON
    // configuration is read from its text, and `PATH` looks like a file
    // path: ...".
    void parseJson(std::istream& stream);
    // Loads one YAML document and merges its top-level entries; a later
    // document on the same parser replaces the entries it repeats, while a
    // key repeated within one document fails with std::invalid_argument
    // naming the key and its lines. An empty document adds nothing; a
    // sequence, a scalar or a key that is not a name fails with a
    // std::runtime_error "YAML parameters: ..." (a scalar that looks like a
    // file's path as parseJson says it), text that is not YAML with
    // "Quorvane error: the YAML configuration is not valid YAML: line L,
    // column C: ...".
    void parseYaml(std::istream& stream);
    // Stores one item key and value (the duplicate switch and check apply).
    void add(const std::string& key, const std::string& value);

    // The key's value as T (int, unsigned int, float, double, std::string,
    // bool, std::vector<int>, std::vector<double>, std::vector<std::string>);
    // consumes the key. Items win over YAML entries of the same key.
    template <typename T>
    T get(const std::string& key);
    // get() of the key recorded for the digest; hasDigest(digest) must hold.
    template <typename T>
    T getByDigest(const Digest& digest);

    // The presence checks never consume a key.
    bool has(const std::string& key) const;
    bool hasDigest(const Digest& digest) const;
    // The key text recorded for the digest, or null; valid while the parser lives.
    const std::string* findKeyByDigest(const Digest& digest) const;

    static Digest digest(const std::string& name);
    static bool digestEquals(const Digest& digest, const std::string& text);

    // When the key was given: one deprecation warning, and the key counts as read.
    void deprecated(const std::string& name, const std::string& note);

    // Throws std::runtime_error "invalid parameter(s): a b ..." naming every
    // key that was given and never read.
    virtual void checkAllUsed();
    std::set<std::string> unconsumedKeys() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

#endif
