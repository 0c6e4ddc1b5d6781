#include "parameters/parameter_parser.hpp"

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <istream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "util/error.hpp"
#include "util/files.hpp"
#include "util/parse_list.hpp"

namespace {

// Fixed salt of every key digest in the system.
constexpr char kDigestSalt[] = "qeTuKRmo4WLBxe7nD";

struct DigestHash {
    // The first eight bytes as a 64-bit integer; SHA-256 output is uniform.
    size_t operator()(const ParameterParser::Digest& digest) const {
        std::uint64_t value;
        std::memcpy(&value, digest.data(), sizeof(value));
        return static_cast<size_t>(value);
    }
};

// The whole text as a number by `read` (std::stoi and the like, which stop
// at the first character that does not belong: "2.5" would read 2, "12abc"
// 12, JSON's "1e+20" 1). Anything but white space after the number refuses
// the text.
template <typename Read>
auto readWhole(const std::string& text, Read read) {
    std::size_t used = 0;
    const auto value = read(text, &used);
    if (text.find_first_not_of(" \t\r\n", used) != std::string::npos) {
        throw std::invalid_argument("text after the number");
    }
    return value;
}

// Item conversions. Each throws a std::logic_error when the text does not
// convert; the caller turns that into the parser's message.
template <typename T>
struct ItemConversion;

template <>
struct ItemConversion<int> {
    static constexpr const char* label = "integer";
    static int convert(const std::string& text) {
        return readWhole(text, [](const std::string& t, std::size_t* used) { return std::stoi(t, used); });
    }
};

template <>
struct ItemConversion<unsigned int> {
    static constexpr const char* label = "unsigned";
    // The 32-bit int reading taken as unsigned: -1 reads 4294967295.
    static unsigned int convert(const std::string& text) {
        return static_cast<unsigned int>(ItemConversion<int>::convert(text));
    }
};

template <>
struct ItemConversion<float> {
    static constexpr const char* label = "float";
    static float convert(const std::string& text) {
        return readWhole(text, [](const std::string& t, std::size_t* used) { return std::stof(t, used); });
    }
};

template <>
struct ItemConversion<double> {
    static constexpr const char* label = "double";
    static double convert(const std::string& text) {
        return readWhole(text, [](const std::string& t, std::size_t* used) { return std::stod(t, used); });
    }
};

template <>
struct ItemConversion<std::string> {
    static constexpr const char* label = "string";
    static std::string convert(const std::string& text) { return text; }
};

template <>
struct ItemConversion<bool> {
    static constexpr const char* label = "boolean";
    static bool convert(const std::string& text) {
        if (text.empty() || text == "true") return true;
        if (text == "false") return false;
        throw std::invalid_argument("not a boolean");
    }
};

template <typename T>
struct ItemConversion<std::vector<T>> {
    // Lists are labelled by their element: "int", "double", "string".
    static constexpr const char* label = std::is_same<T, int>::value ? "int"
        : std::is_same<T, double>::value                             ? "double"
                                                                     : "string";
    static std::vector<T> convert(const std::string& text) {
        std::vector<T> out;
        util::parseList<T>(text, out, ',', [](const std::string& piece) { return ItemConversion<T>::convert(piece); });
        return out;
    }
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// "invalid LABEL value for KEY: VALUE", a boolean's with the words it takes.
template <typename T>
std::string invalidValueText(const std::string& key, const std::string& value) {
    const std::string shownKey = IsVector<T>::value ? "std::vector<" + key + ">" : key;
    const char* hint = std::is_same<T, bool>::value ? " (give true or false)" : "";
    return std::string("invalid ") + ItemConversion<T>::label + " value for " + shownKey + ": " + value + hint;
}

template <typename T>
T convertItem(const std::string& key, const std::string& value) {
    try {
        return ItemConversion<T>::convert(value);
    } catch (const std::logic_error&) {
        throw std::invalid_argument(invalidValueText<T>(key, value));
    }
}

// yaml-cpp 0.7 also reads y/n as booleans; configuration booleans are the
// words true/yes/on and false/no/off in lower, upper or capitalised case.
bool isConfigurationBooleanWord(const std::string& text) {
    static const char* const kWords[] = {"true", "yes", "on", "false", "no", "off"};
    for (const char* word : kWords) {
        std::string lower(word), upper(word), capital(word);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        capital[0] = upper[0];
        if (text == lower || text == upper || text == capital) return true;
    }
    return false;
}

template <typename T>
T convertNode(const YAML::Node& node) {
    return node.as<T>();
}

template <>
bool convertNode<bool>(const YAML::Node& node) {
    if (node.IsScalar() && !isConfigurationBooleanWord(node.Scalar())) {
        throw YAML::TypedBadConversion<bool>(node.Mark());
    }
    return node.as<bool>();
}

// A YAML value as a message shows it: a scalar's text, "null", or the node
// in flow style ("[1, x]", "{b: 1}").
std::string nodeText(const YAML::Node& node) {
    if (node.IsScalar()) return node.Scalar();
    if (!node.IsDefined() || node.IsNull()) return "null";
    YAML::Emitter out;
    out.SetMapFormat(YAML::Flow);
    out.SetSeqFormat(YAML::Flow);
    out << node;
    return out.c_str();
}

template <typename T>
std::vector<T> convertListNode(const YAML::Node& node, const std::string& key) {
    // A scalar or null where a list belongs is most likely a list written
    // without its brackets.
    if (node.IsScalar() || node.IsNull()) {
        throw std::invalid_argument("Failed to parse node `" + nodeText(node) + "` as vector for key " + key +
            ". Are square brackets missing?");
    }
    if (!node.IsSequence()) throw YAML::TypedBadConversion<std::vector<T>>(node.Mark());
    std::vector<T> out;
    for (const YAML::Node& element : node) out.push_back(convertNode<T>(element));
    return out;
}

template <typename T>
struct YamlConversion {
    static T convert(const YAML::Node& node, const std::string&) { return convertNode<T>(node); }
};

template <typename T>
struct YamlConversion<std::vector<T>> {
    static std::vector<T> convert(const YAML::Node& node, const std::string& key) {
        return convertListNode<T>(node, key);
    }
};

// The YAML value of `key` as T. A value that does not convert fails like an
// item value, naming the key and the value: "invalid integer value for
// maxTracks: abc".
template <typename T>
T convertYaml(const std::string& key, const YAML::Node& node) {
    try {
        return YamlConversion<T>::convert(node, key);
    } catch (const YAML::Exception&) {
        throw std::invalid_argument(invalidValueText<T>(key, nodeText(node)));
    }
}

// A configuration given as the path of its file: the message says so.
std::string filePathText(const char* format, const std::string& text) {
    return std::string("Quorvane error: the ") + format + " configuration is read from its text, and `" + text +
        "` looks like a file path: read the file and pass its contents, not its name";
}

// A JSON value as an item value: a string as it is, a boolean as true or
// false, a number as JSON writes it, a list as its elements joined by commas
// (the item form of a list).
std::string jsonItemText(const std::string& key, const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean() || value.is_number()) return value.dump();
    if (value.is_array()) {
        std::string text;
        bool first = true;
        for (const nlohmann::json& element : value) {
            const bool scalar = element.is_string() || element.is_boolean() || element.is_number();
            const std::string piece = scalar ? jsonItemText(key, element) : std::string();
            if (!scalar || piece.find(',') != std::string::npos) {
                throw std::runtime_error("JSON parameters: the list of `" + key + "` holds " +
                    (scalar ? "a text with a comma" : std::string(element.type_name())) +
                    ", expected strings, numbers or booleans");
            }
            text += (first ? "" : ",") + piece;
            first = false;
        }
        return text;
    }
    throw std::runtime_error("JSON parameters: the value of `" + key + "` is " + value.type_name() +
        ", expected a string, a number, a boolean or a list of them");
}

}  // namespace

class ParameterParser::Impl {
public:
    YAML::Node root;
    std::unordered_map<Digest, std::string, DigestHash> digests;
    std::map<std::string, std::string> items;
    std::set<std::string> consumed;
    bool allowDuplicateParameters = false;

    // Looks the key up without adding it to the root.
    YAML::Node yamlEntry(const std::string& key) const {
        const YAML::Node& constRoot = root;
        return constRoot[key];
    }

    bool yamlDefines(const std::string& key) const {
        if (!root.IsMap()) return false;
        return yamlEntry(key).IsDefined();
    }
};

ParameterParser::ParameterParser() : impl_(std::make_unique<Impl>()) {}

ParameterParser::~ParameterParser() = default;

void ParameterParser::parseArguments(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string item(argv[i]);
        const size_t dashes = item.find_first_not_of('-');
        if (dashes == 0 || dashes == std::string::npos) throw std::runtime_error("invalid parameter " + item);
        const std::string rest = item.substr(dashes);
        const size_t equals = rest.find('=');
        if (equals == std::string::npos) {
            add(rest, "");
        } else {
            add(rest.substr(0, equals), rest.substr(equals + 1));
        }
    }
}

void ParameterParser::parseJson(std::istream& stream) {
    const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    nlohmann::json document;
    std::string key;  // the member of the document being read
    try {
        // The whole text is the one value: what follows it is refused.
        document =
            nlohmann::json::parse(text, [&key](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
                if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
                    key = parsed.get<std::string>();
                }
                return true;
            });
    } catch (const nlohmann::json::exception& e) {
        if (util::looksLikeFilePath(text)) throw std::runtime_error(filePathText("JSON", text));
        // The library's text without its "[json.exception.NAME.ID] " tag.
        const std::string what = e.what();
        const std::size_t tagEnd = what.find("] ");
        // A number beyond a double's range ("number overflow parsing
        // '1e400'") in a member: refused like a value of the wrong type.
        const std::size_t quote = what.find('\'');
        if (dynamic_cast<const nlohmann::json::out_of_range*>(&e) && !key.empty() && quote != std::string::npos) {
            throw std::invalid_argument("invalid number value for " + key + ": " +
                what.substr(quote + 1, what.rfind('\'') - quote - 1) + " (beyond the range of a double)");
        }
        throw std::runtime_error("Quorvane error: the JSON configuration is not valid JSON: " +
            (tagEnd == std::string::npos ? what : what.substr(tagEnd + 2)));
    }
    if (!document.is_object()) {
        throw std::runtime_error(std::string("JSON parameters: the document is ") + document.type_name() +
            ", expected an object of keys to values");
    }
    for (auto it = document.begin(); it != document.end(); ++it) add(it.key(), jsonItemText(it.key(), it.value()));
}

void ParameterParser::parseYaml(std::istream& stream) {
    YAML::Node document;
    try {
        document = YAML::Load(stream);
    } catch (const YAML::ParserException& e) {
        throw std::runtime_error("Quorvane error: the YAML configuration is not valid YAML: line " +
            std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) + ": " + e.msg);
    }
    // An empty document (or a lone null) configures nothing; anything but a
    // map is not a configuration.
    if (document.IsNull()) return;
    if (document.IsSequence()) {
        throw std::runtime_error("YAML parameters: the document is a sequence, expected a map of keys to values");
    }
    if (document.IsScalar()) {
        if (util::looksLikeFilePath(document.Scalar())) {
            throw std::runtime_error(filePathText("YAML", document.Scalar()));
        }
        throw std::runtime_error("YAML parameters: the document is the scalar `" + document.Scalar() +
            "`, expected a map of keys to values");
    }
    // A key given twice in one text is a mistake whichever value was meant;
    // a later text (parseYaml again) overrides an earlier one on purpose.
    std::map<std::string, int> lines;
    for (auto it = document.begin(); it != document.end(); ++it) {
        if (!it->first.IsScalar() && !it->first.IsNull()) {
            throw std::runtime_error("YAML parameters: a key is a sequence or map, expected a name");
        }
        const std::string key = it->first.as<std::string>();
        const int line = it->first.Mark().line + 1;
        const auto earlier = lines.emplace(key, line);
        if (!earlier.second) {
            throw std::invalid_argument("Quorvane error: the key `" + key +
                "` is given twice in the YAML configuration (lines " + std::to_string(earlier.first->second) + " and " +
                std::to_string(line) + "): keep one");
        }
        impl_->root[key] = it->second;
        impl_->digests[digest(key)] = key;
    }
}

void ParameterParser::add(const std::string& key, const std::string& value) {
    if (key == "allowDuplicateParameters" && (value.empty() || value == "true")) {
        impl_->allowDuplicateParameters = true;
        return;
    }
    if (!impl_->allowDuplicateParameters && impl_->items.count(key)) {
        throw std::invalid_argument("Got parameter `-" + key + "` multiple times.");
    }
    impl_->items[key] = value;
    impl_->digests[digest(key)] = key;
}

template <typename T>
T ParameterParser::get(const std::string& key) {
    const auto item = impl_->items.find(key);
    if (item != impl_->items.end()) {
        impl_->consumed.insert(key);
        return convertItem<T>(key, item->second);
    }
    if (!impl_->yamlDefines(key)) throw std::runtime_error("key " + key + " not found");
    impl_->consumed.insert(key);
    return convertYaml<T>(key, impl_->yamlEntry(key));
}

template <typename T>
T ParameterParser::getByDigest(const Digest& digest) {
    const std::string* key = findKeyByDigest(digest);
    if (!key) throw std::invalid_argument("no parameter key for the digest");
    return get<T>(*key);
}

bool ParameterParser::has(const std::string& key) const {
    return impl_->items.count(key) > 0 || impl_->yamlDefines(key);
}

bool ParameterParser::hasDigest(const Digest& digest) const {
    const std::string* key = findKeyByDigest(digest);
    return key && has(*key);
}

const std::string* ParameterParser::findKeyByDigest(const Digest& digest) const {
    const auto found = impl_->digests.find(digest);
    return found == impl_->digests.end() ? nullptr : &found->second;
}

ParameterParser::Digest ParameterParser::digest(const std::string& name) {
    Digest out{};
    unsigned int length = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
        EVP_DigestUpdate(context.get(), kDigestSalt, sizeof(kDigestSalt) - 1) == 1 &&
        EVP_DigestUpdate(context.get(), name.data(), name.size()) == 1 &&
        EVP_DigestFinal_ex(context.get(), out.data(), &length) == 1 && length == out.size();
    if (!ok) throw std::runtime_error("SHA-256 digest of a parameter name failed");
    return out;
}

bool ParameterParser::digestEquals(const Digest& digest, const std::string& text) {
    return ParameterParser::digest(text) == digest;
}

void ParameterParser::deprecated(const std::string& name, const std::string& note) {
    if (!has(name)) return;
    util::warn("the '" + name + "' parameter is deprecated" + (note.empty() ? "" : ": ") + note);
    impl_->consumed.insert(name);
}

void ParameterParser::checkAllUsed() {
    const std::set<std::string> unused = unconsumedKeys();
    if (unused.empty()) return;
    std::string message = "invalid parameter(s):";
    for (const std::string& key : unused) message += " " + key;
    throw std::runtime_error(message);
}

std::set<std::string> ParameterParser::unconsumedKeys() const {
    std::set<std::string> unused;
    for (const auto& item : impl_->items) {
        if (!impl_->consumed.count(item.first)) unused.insert(item.first);
    }
    if (impl_->root.IsMap()) {
        for (auto it = impl_->root.begin(); it != impl_->root.end(); ++it) {
            const std::string key = it->first.as<std::string>();
            if (!impl_->consumed.count(key)) unused.insert(key);
        }
    }
    return unused;
}

#define QUORVANE_PARAMETER_PARSER_READS(T) \
    template T ParameterParser::get<T>(const std::string& key); \
    template T ParameterParser::getByDigest<T>(const Digest& digest);

QUORVANE_PARAMETER_PARSER_READS(int)
QUORVANE_PARAMETER_PARSER_READS(unsigned int)
QUORVANE_PARAMETER_PARSER_READS(float)
QUORVANE_PARAMETER_PARSER_READS(double)
QUORVANE_PARAMETER_PARSER_READS(std::string)
QUORVANE_PARAMETER_PARSER_READS(bool)
QUORVANE_PARAMETER_PARSER_READS(std::vector<int>)
QUORVANE_PARAMETER_PARSER_READS(std::vector<double>)
QUORVANE_PARAMETER_PARSER_READS(std::vector<std::string>)

#undef QUORVANE_PARAMETER_PARSER_READS
