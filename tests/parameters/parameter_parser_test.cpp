// The parser over items, JSON and YAML, every value type and the failures.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "parameters/parameter_parser.hpp"
#include "parameters/parameter_table.hpp"

namespace {

enum class Source { Items, Json, Yaml };
// Selects which get<T> instantiation readAsText calls. Each case names one, so one runner can
// cover every value type the parser supports.
enum class Read { Int, Unsigned, Float, Double, String, Bool, IntList, DoubleList, StringList };

// What a case gives: a value (as odometry::parameterValueText writes it) or an
// exception kind with its text. Library exceptions are matched by kind only.
struct Outcome {
    // Holds "value" for a successful read, one of the three standard-exception kinds made by the
    // helpers below, or a fixed tag for a library exception. run writes "?" when a library message
    // lacks its expected fragment, so a changed library message fails the case instead of passing.
    std::string kind;
    // Holds the formatted value for "value" and the exact message for invalid_argument and
    // runtime_error. It is empty for every library tag, because run never keeps a library message.
    std::string text;
};

// One row of a table. The parameterized test hands it to run and compares both fields of the
// Outcome it gets back against expected.
struct ParserCase {
    const char* name;
    Source source;
    // For Json and Yaml, run reads only element 0. at(0) throws std::out_of_range on an empty
    // vector, and no catch in run handles that, so gtest would report it as an uncaught exception.
    std::vector<std::string> input;  // items, or one JSON / YAML text
    // The name passed to get. It may be empty (EmptyKey) or the text "null" when a YAML key is
    // null (NullKey).
    const char* key;
    Read read;
    Outcome expected;
};

// Lets gtest print a failing parameter by its case name instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& out, const ParserCase& c) { return out << c.name; }

// The kind strings made by these helpers must match the literals run returns from its catch
// blocks, or no case could ever match.
Outcome value(const std::string& text) { return {"value", text}; }
Outcome invalidArgument(const std::string& text) { return {"invalid_argument", text}; }
Outcome runtimeError(const std::string& text) { return {"runtime_error", text}; }
// Library outcomes carry empty text because run stores an empty text for every library exception,
// so only the kind is compared.
const Outcome kYamlParser{"yaml_parser", ""};
const Outcome kYamlInvalidNode{"yaml_invalid_node", ""};
const Outcome kJsonParse{"json_parse", ""};

// Each branch calls one get<T> and turns the result into text with parameterValueText, so ints,
// floats, booleans and lists all compare as strings. Exceptions thrown by get are not caught here;
// they propagate to run.
std::string readAsText(ParameterParser& parser, const std::string& key, Read read) {
    using odometry::parameterValueText;
    switch (read) {
        case Read::Int: return parameterValueText(parser.get<int>(key));
        case Read::Unsigned: return parameterValueText(parser.get<unsigned int>(key));
        case Read::Float: return parameterValueText(parser.get<float>(key));
        case Read::Double: return parameterValueText(parser.get<double>(key));
        case Read::String: return parameterValueText(parser.get<std::string>(key));
        case Read::Bool: return parameterValueText(parser.get<bool>(key));
        case Read::IntList: return parameterValueText(parser.get<std::vector<int>>(key));
        case Read::DoubleList: return parameterValueText(parser.get<std::vector<double>>(key));
        case Read::StringList: return parameterValueText(parser.get<std::vector<std::string>>(key));
    }
    // Reached only for a Read value outside the enumerators. It also keeps the compiler from
    // warning that control can leave a non-void function without returning.
    return "";
}

// Builds a fresh parser per case so no keys or read marks carry over between rows. It feeds the
// input through the chosen reader, reads the key, and maps the result or the exception to an
// Outcome. Exceptions not listed here, such as std::out_of_range, escape to gtest.
Outcome run(const ParserCase& c) {
    try {
        ParameterParser parser;
        if (c.source == Source::Items) {
            // Element 0 stands for the program name, as on a real command line. The vector holds
            // pointers into c.input's strings, which stay alive for the whole call because c
            // outlives parser.
            std::vector<const char*> argv{"prog"};
            for (const std::string& item : c.input) argv.push_back(item.c_str());
            parser.parseArguments(static_cast<int>(argv.size()), argv.data());
        } else {
            // The whole JSON or YAML text comes from the first input element. An empty string is a
            // valid case, as EmptyDocument and Empty show.
            std::istringstream stream(c.input.at(0));
            if (c.source == Source::Json)
                parser.parseJson(stream);
            else
                parser.parseYaml(stream);
        }
        return value(readAsText(parser, c.key, c.read));
    } catch (const YAML::BadConversion& e) {
        // No case expects yaml_bad_conversion, so a BadConversion escaping the parser fails the
        // case. The cases expect the parser to report conversions as invalid_argument with the
        // key's name instead.
        return {std::string(e.what()).find("bad conversion") != std::string::npos ? "yaml_bad_conversion" : "?", ""};
    } catch (const YAML::InvalidNode&) {
        // As with BadConversion, only the kind is recorded here, never the message.
        return kYamlInvalidNode;
    } catch (const YAML::ParserException&) {
        return kYamlParser;
    } catch (const nlohmann::json::parse_error&) {
        return kJsonParse;
    } catch (const nlohmann::json::type_error& e) {
        // Matches the message fragment for a non-string value read as a string; any other
        // type_error becomes "?".
        return {
            std::string(e.what()).find("type must be string, but is ") != std::string::npos ? "json_type" : "?", ""};
    } catch (const nlohmann::json::invalid_iterator& e) {
        // Matches the fragment nlohmann::json uses when key() is called on an array iterator. A
        // different invalid_iterator message is tagged "?" so it cannot match any expected kind.
        return {std::string(e.what()).find("cannot use key() for non-object iterators") != std::string::npos
                ? "json_iterator"
                : "?",
            ""};
    } catch (const std::invalid_argument& e) {
        // std::invalid_argument derives from std::logic_error, not std::runtime_error, so its
        // position relative to the next catch does not matter. Its message is kept and compared
        // exactly.
        return invalidArgument(e.what());
    } catch (const std::runtime_error& e) {
        // This must stay after the YAML catches. yaml-cpp's exceptions derive from
        // std::runtime_error, so catching runtime_error first would report them with library text
        // under this kind.
        return runtimeError(e.what());
    }
}

// An empty fixture. It exists only so TEST_P and INSTANTIATE_TEST_SUITE_P have a parameterized
// type to bind.
class ParserCaseTest : public testing::TestWithParam<ParserCase> {};

// Compares kind and text in separate expectations, so a failure shows whether the wrong kind of
// result came back or only its text differs.
TEST_P(ParserCaseTest, ReadsOrFails) {
    const ParserCase& c = GetParam();
    const Outcome outcome = run(c);
    EXPECT_EQ(outcome.kind, c.expected.kind);
    EXPECT_EQ(outcome.text, c.expected.text);
}

// The parser should accept one or more leading dashes, split key and value at the first '=' (b=c
// stays whole), and read a bare flag as true, an empty string or an empty list, but not as an int.
// It should refuse repeats unless the switch came before the second one. In SwitchBetween, -a=1,
// then the switch, then -a=2 gives 2, while SwitchAfter refuses. Numbers should read as decimal,
// 010 as 10. For an unsigned, -1 wraps to 4294967295 while 4294967295 written out is refused. A
// trailing comma is dropped from lists.
const ParserCase kItemCases[] = {
    {"FlagAsBool", Source::Items, {"-flag"}, "flag", Read::Bool, value("true")},
    {"FlagAsString", Source::Items, {"-flag"}, "flag", Read::String, value("\"\"")},
    {"FlagAsIntList", Source::Items, {"-flag"}, "flag", Read::IntList, value("{}")},
    {"FlagAsInt", Source::Items, {"-flag"}, "flag", Read::Int, invalidArgument("invalid integer value for flag: ")},
    {"TwoDashes", Source::Items, {"--a=1"}, "a", Read::Int, value("1")},
    {"ThreeDashes", Source::Items, {"---a=1"}, "a", Read::Int, value("1")},
    {"ValueWithEquals", Source::Items, {"-a=b=c"}, "a", Read::String, value("\"b=c\"")},
    {"NoDash", Source::Items, {"a=1"}, "a", Read::Int, runtimeError("invalid parameter a=1")},
    {"LoneDash", Source::Items, {"-"}, "a", Read::Int, runtimeError("invalid parameter -")},
    {"LoneDoubleDash", Source::Items, {"--"}, "a", Read::Int, runtimeError("invalid parameter --")},
    {"EmptyKey", Source::Items, {"-=5"}, "", Read::Int, value("5")},
    {"Repeated", Source::Items, {"-a=1", "-a=2"}, "a", Read::Int,
        invalidArgument("Got parameter `-a` multiple times.")},
    {"SwitchBefore", Source::Items, {"-allowDuplicateParameters", "-a=1", "-a=2"}, "a", Read::Int, value("2")},
    {"SwitchBetween", Source::Items, {"-a=1", "-allowDuplicateParameters=true", "-a=2"}, "a", Read::Int, value("2")},
    {"SwitchAfter", Source::Items, {"-a=1", "-a=2", "-allowDuplicateParameters"}, "a", Read::Int,
        invalidArgument("Got parameter `-a` multiple times.")},
    {"SwitchFalse", Source::Items, {"-allowDuplicateParameters=false", "-a=1", "-a=2"}, "a", Read::Int,
        invalidArgument("Got parameter `-a` multiple times.")},
    {"SwitchFalseIsKey", Source::Items, {"-allowDuplicateParameters=false"}, "allowDuplicateParameters", Read::Bool,
        value("false")},
    {"MissingKey", Source::Items, {"-a=1"}, "b", Read::Int, runtimeError("key b not found")},
    {"IntLeadingZeroIsDecimal", Source::Items, {"-a=010"}, "a", Read::Int, value("10")},
    {"IntHexPrefix", Source::Items, {"-a=0x10"}, "a", Read::Int, invalidArgument("invalid integer value for a: 0x10")},
    {"IntTrailingText", Source::Items, {"-a=12abc"}, "a", Read::Int,
        invalidArgument("invalid integer value for a: 12abc")},
    {"IntTrailingBlank", Source::Items, {"-a=12 "}, "a", Read::Int, value("12")},
    {"IntLeadingBlank", Source::Items, {"-a= 7"}, "a", Read::Int, value("7")},
    {"IntOutOfRange", Source::Items, {"-a=2147483648"}, "a", Read::Int,
        invalidArgument("invalid integer value for a: 2147483648")},
    {"UnsignedMinusOne", Source::Items, {"-a=-1"}, "a", Read::Unsigned, value("4294967295")},
    {"UnsignedAboveIntRange", Source::Items, {"-a=4294967295"}, "a", Read::Unsigned,
        invalidArgument("invalid unsigned value for a: 4294967295")},
    {"FloatNotANumber", Source::Items, {"-a=abc"}, "a", Read::Float, invalidArgument("invalid float value for a: abc")},
    {"FloatOutOfRange", Source::Items, {"-a=1e40"}, "a", Read::Float,
        invalidArgument("invalid float value for a: 1e40")},
    {"FloatHex", Source::Items, {"-a=0x1p3"}, "a", Read::Float, value("8")},
    {"DoubleInfinity", Source::Items, {"-a=INFINITY"}, "a", Read::Double, value("inf")},
    {"DoubleTrailingText", Source::Items, {"-a=0.5m"}, "a", Read::Double,
        invalidArgument("invalid double value for a: 0.5m")},
    {"DoubleEmpty", Source::Items, {"-a="}, "a", Read::Double, invalidArgument("invalid double value for a: ")},
    {"BoolTrue", Source::Items, {"-a=true"}, "a", Read::Bool, value("true")},
    {"BoolFalse", Source::Items, {"-a=false"}, "a", Read::Bool, value("false")},
    {"BoolCapitalised", Source::Items, {"-a=True"}, "a", Read::Bool,
        invalidArgument("invalid boolean value for a: True (give true or false)")},
    {"BoolOne", Source::Items, {"-a=1"}, "a", Read::Bool,
        invalidArgument("invalid boolean value for a: 1 (give true or false)")},
    {"IntListBlank", Source::Items, {"-a=1, 2"}, "a", Read::IntList, value("{1, 2}")},
    {"IntListEmptyPiece", Source::Items, {"-a=1,,2"}, "a", Read::IntList,
        invalidArgument("invalid int value for std::vector<a>: 1,,2")},
    {"IntListBrackets", Source::Items, {"-a=[1,2]"}, "a", Read::IntList,
        invalidArgument("invalid int value for std::vector<a>: [1,2]")},
    {"IntListTrailingComma", Source::Items, {"-a=1,2,"}, "a", Read::IntList, value("{1, 2}")},
    {"DoubleList", Source::Items, {"-a=0.5,-2"}, "a", Read::DoubleList, value("{0.5, -2}")},
    {"DoubleListBad", Source::Items, {"-a=0.5,x"}, "a", Read::DoubleList,
        invalidArgument("invalid double value for std::vector<a>: 0.5,x")},
    {"StringListKeepsBlanks", Source::Items, {"-a=x, y"}, "a", Read::StringList, value("{\"x\", \" y\"}")},
    {"StringListLoneComma", Source::Items, {"-a=,"}, "a", Read::StringList, value("{\"\"}")},
};

// YAML's own scalar forms should apply: 010 is octal (8), 0x10 is 16, and .Inf/.NaN and
// True/YES/off are read, while tRue and y are refused. An empty value reads as the string "null".
// A list must be a YAML sequence; the scalar 1,2 is refused with a hint about brackets. Only the
// first document counts, a repeated key is refused naming both lines, and a sequence, a scalar, or
// a text shaped like a file name is refused as a whole document. An empty or null document yields
// no keys, so reading fails with key not found.
const ParserCase kYamlCases[] = {
    {"IntOctal", Source::Yaml, {"a: 010"}, "a", Read::Int, value("8")},
    {"IntHex", Source::Yaml, {"a: 0x10"}, "a", Read::Int, value("16")},
    {"IntTrailingText", Source::Yaml, {"a: 12abc"}, "a", Read::Int,
        invalidArgument("invalid integer value for a: 12abc")},
    {"IntLeadingBlank", Source::Yaml, {"a: ' 5'"}, "a", Read::Int, invalidArgument("invalid integer value for a:  5")},
    {"UnsignedNegative", Source::Yaml, {"a: -1"}, "a", Read::Unsigned,
        invalidArgument("invalid unsigned value for a: -1")},
    {"UnsignedHex", Source::Yaml, {"a: 0xFFFFFFFF"}, "a", Read::Unsigned, value("4294967295")},
    {"FloatInfinity", Source::Yaml, {"a: .Inf"}, "a", Read::Float, value("inf")},
    {"DoubleMinusInfinity", Source::Yaml, {"a: -.INF"}, "a", Read::Double, value("-inf")},
    {"DoubleNan", Source::Yaml, {"a: .NaN"}, "a", Read::Double, value("nan")},
    {"DoubleText", Source::Yaml, {"a: abc"}, "a", Read::Double, invalidArgument("invalid double value for a: abc")},
    {"BoolCapitalised", Source::Yaml, {"a: True"}, "a", Read::Bool, value("true")},
    {"BoolUpperYes", Source::Yaml, {"a: YES"}, "a", Read::Bool, value("true")},
    {"BoolOff", Source::Yaml, {"a: off"}, "a", Read::Bool, value("false")},
    {"BoolMixedCase", Source::Yaml, {"a: tRue"}, "a", Read::Bool,
        invalidArgument("invalid boolean value for a: tRue (give true or false)")},
    {"BoolSingleLetter", Source::Yaml, {"a: y"}, "a", Read::Bool,
        invalidArgument("invalid boolean value for a: y (give true or false)")},
    {"BoolNumber", Source::Yaml, {"a: 1"}, "a", Read::Bool,
        invalidArgument("invalid boolean value for a: 1 (give true or false)")},
    {"StringNull", Source::Yaml, {"a:"}, "a", Read::String, value("\"null\"")},
    {"StringOfSequence", Source::Yaml, {"a: [1]"}, "a", Read::String,
        invalidArgument("invalid string value for a: [1]")},
    {"NullKey", Source::Yaml, {"~: 3"}, "null", Read::Int, value("3")},
    {"IntListFlow", Source::Yaml, {"a: [1, 2]"}, "a", Read::IntList, value("{1, 2}")},
    {"IntListBlock", Source::Yaml, {"a:\n  - 3\n  - 4"}, "a", Read::IntList, value("{3, 4}")},
    {"IntListScalar", Source::Yaml, {"a: 1,2"}, "a", Read::IntList,
        invalidArgument("Failed to parse node `1,2` as vector for key a. Are square brackets missing?")},
    {"IntListNull", Source::Yaml, {"a:"}, "a", Read::IntList,
        invalidArgument("Failed to parse node `null` as vector for key a. Are square brackets missing?")},
    {"IntListBadElement", Source::Yaml, {"a: [1, x]"}, "a", Read::IntList,
        invalidArgument("invalid int value for std::vector<a>: [1, x]")},
    {"IntListOfMap", Source::Yaml, {"a: {b: 1}"}, "a", Read::IntList,
        invalidArgument("invalid int value for std::vector<a>: {b: 1}")},
    {"StringListNullElement", Source::Yaml, {"a: [x, ~]"}, "a", Read::StringList, value("{\"x\", \"null\"}")},
    {"SecondDocumentIgnored", Source::Yaml, {"a: 1\n---\na: 2"}, "a", Read::Int, value("1")},
    {"RepeatedKey", Source::Yaml, {"a: 1\nb: 0\na: 2"}, "a", Read::Int,
        invalidArgument("Quorvane error: the key `a` is given twice in the YAML configuration (lines 1 and 3): keep "
                        "one")},
    {"TopLevelSequence", Source::Yaml, {"- 1\n- 2"}, "a", Read::Int,
        runtimeError("YAML parameters: the document is a sequence, expected a map of keys to values")},
    {"Malformed", Source::Yaml, {"a: [1"}, "a", Read::Int,
        runtimeError("Quorvane error: the YAML configuration is not valid YAML: line 1, column 1: end of sequence "
                     "flow not found")},
    {"ScalarDocument", Source::Yaml, {"text"}, "a", Read::Int,
        runtimeError("YAML parameters: the document is the scalar `text`, expected a map of keys to values")},
    {"FilePath", Source::Yaml, {"configs/vio_config.yaml"}, "a", Read::Int,
        runtimeError("Quorvane error: the YAML configuration is read from its text, and `configs/vio_config.yaml` "
                     "looks like a file path: read the file and pass its contents, not its name")},
    {"FileName", Source::Yaml, {"vio_config.yaml"}, "a", Read::Int,
        runtimeError("Quorvane error: the YAML configuration is read from its text, and `vio_config.yaml` looks "
                     "like a file path: read the file and pass its contents, not its name")},
    {"SequenceKey", Source::Yaml, {"[a]: 1"}, "a", Read::Int,
        runtimeError("YAML parameters: a key is a sequence or map, expected a name")},
    {"EmptyDocument", Source::Yaml, {""}, "a", Read::Int, runtimeError("key a not found")},
    {"NullDocument", Source::Yaml, {"~"}, "a", Read::Int, runtimeError("key a not found")},
};

// String members should read like command-line items ("1,2" becomes {1, 2}), and numbers, booleans
// and arrays read as the same text would. A repeated key keeps the last value, where YAML refuses
// it. Null and object members are refused, as is a list element containing a comma. A 1e400 member
// is refused with its key named, but a bare 1e400 document fails as invalid JSON. Blank lines
// after the object are accepted; comments and trailing text are not. A top-level value that is not
// an object is refused by its type name.
const ParserCase kJsonCases[] = {
    {"Object", Source::Json, {R"({"b": "1", "a": "2"})"}, "a", Read::Int, value("2")},
    {"RepeatedKeyLastWins", Source::Json, {R"({"a": "1", "a": "2"})"}, "a", Read::String, value("\"2\"")},
    {"BoolValue", Source::Json, {R"({"a": "true"})"}, "a", Read::Bool, value("true")},
    {"ListValue", Source::Json, {R"({"a": "1,2"})"}, "a", Read::IntList, value("{1, 2}")},
    // JSON's own values read as the same items of text do.
    {"NumberMember", Source::Json, {R"({"a": 5})"}, "a", Read::Int, value("5")},
    {"RealMember", Source::Json, {R"({"a": 0.5})"}, "a", Read::Double, value("0.5")},
    {"SmallRealMember", Source::Json, {R"({"a": 1e-300})"}, "a", Read::Double, value("1e-300")},
    {"BooleanMember", Source::Json, {R"({"a": false})"}, "a", Read::Bool, value("false")},
    {"ArrayMember", Source::Json, {R"({"a": [1, 2]})"}, "a", Read::IntList, value("{1, 2}")},
    {"ArrayOfTextsMember", Source::Json, {R"({"a": ["x", "y"]})"}, "a", Read::StringList, value("{\"x\", \"y\"}")},
    {"NullMember", Source::Json, {R"({"a": null})"}, "a", Read::Int,
        runtimeError("JSON parameters: the value of `a` is null, expected a string, a number, a boolean or a list of "
                     "them")},
    {"ObjectMember", Source::Json, {R"({"a": {"b": 1}})"}, "a", Read::Int,
        runtimeError("JSON parameters: the value of `a` is object, expected a string, a number, a boolean or a list "
                     "of them")},
    {"ArrayWithATextWithAComma", Source::Json, {R"({"a": ["x,y"]})"}, "a", Read::StringList,
        runtimeError("JSON parameters: the list of `a` holds a text with a comma, expected strings, numbers or "
                     "booleans")},
    {"FilePath", Source::Json, {"/home/me/vio.json"}, "a", Read::Int,
        runtimeError("Quorvane error: the JSON configuration is read from its text, and `/home/me/vio.json` looks "
                     "like a file path: read the file and pass its contents, not its name")},
    {"Null", Source::Json, {"null"}, "a", Read::Int,
        runtimeError("JSON parameters: the document is null, expected an object of keys to values")},
    {"EmptyObject", Source::Json, {"{}"}, "a", Read::Int, runtimeError("key a not found")},
    {"EmptyArray", Source::Json, {"[]"}, "a", Read::Int,
        runtimeError("JSON parameters: the document is array, expected an object of keys to values")},
    {"Empty", Source::Json, {""}, "a", Read::Int,
        runtimeError("Quorvane error: the JSON configuration is not valid JSON: parse error at line 1, column 1: "
                     "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal")},
    {"Comment", Source::Json, {"{} // x"}, "a", Read::Int,
        runtimeError("Quorvane error: the JSON configuration is not valid JSON: parse error at line 1, column 4: "
                     "syntax error while parsing value - invalid literal; last read: '{} /'; expected end of input")},
    {"TextAfterTheObject", Source::Json, {R"({"a": 1} garbage)"}, "a", Read::Int,
        runtimeError("Quorvane error: the JSON configuration is not valid JSON: parse error at line 1, column 10: "
                     "syntax error while parsing value - invalid literal; last read: '1} g'; expected end of input")},
    {"BlankAfterTheObject", Source::Json, {"{\"a\": 1}\n \n"}, "a", Read::Int, value("1")},
    {"CommentInside", Source::Json, {"{ /* x */ }"}, "a", Read::Int,
        runtimeError("Quorvane error: the JSON configuration is not valid JSON: parse error at line 1, column 3: "
                     "syntax error while parsing object key - invalid literal; last read: '{ /'; expected string "
                     "literal")},
    {"NumberBeyondADouble", Source::Json, {R"({"a": 1e400})"}, "a", Read::Int,
        invalidArgument("invalid number value for a: 1e400 (beyond the range of a double)")},
    {"NumberBeyondADoubleInAList", Source::Json, {R"({"b": 1, "a": [1, -1e400]})"}, "a", Read::DoubleList,
        invalidArgument("invalid number value for a: -1e400 (beyond the range of a double)")},
    {"DocumentBeyondADouble", Source::Json, {"1e400"}, "a", Read::Int,
        runtimeError("Quorvane error: the JSON configuration is not valid JSON: number overflow parsing '1e400'")},
    {"NumberDocument", Source::Json, {"5"}, "a", Read::Int,
        runtimeError("JSON parameters: the document is number, expected an object of keys to values")},
    {"StringDocument", Source::Json, {"\"text\""}, "a", Read::Int,
        runtimeError("JSON parameters: the document is string, expected an object of keys to values")},
    {"ArrayOfStrings", Source::Json, {R"(["x"])"}, "a", Read::Int,
        runtimeError("JSON parameters: the document is array, expected an object of keys to values")},
};

// The case name becomes the test's name suffix. gtest requires these to be unique within one
// instantiation and made of letters, digits and underscores. Names like FilePath may repeat across
// tables because each table gets its own prefix.
std::string caseName(const testing::TestParamInfo<ParserCase>& info) { return info.param.name; }

// Registers each table under its own prefix, so a case shows as, for example,
// Yaml/ParserCaseTest.IntOctal.
INSTANTIATE_TEST_SUITE_P(Items, ParserCaseTest, testing::ValuesIn(kItemCases), caseName);
INSTANTIATE_TEST_SUITE_P(Yaml, ParserCaseTest, testing::ValuesIn(kYamlCases), caseName);
INSTANTIATE_TEST_SUITE_P(Json, ParserCaseTest, testing::ValuesIn(kJsonCases), caseName);

// A value that does not fit its key's type or range is refused, never
// changed, by the YAML and the JSON reader alike, in one form naming the
// key. The JSON reader shows a number as JSON writes it ("1e+20").
TEST(ParameterParserTest, BothReadersRefuseAValueThatDoesNotFit) {
    // Unlike the tables above, each row here runs through both readers with the same key and type,
    // so the two refusals can be compared side by side.
    const struct {
        const char* name;
        std::string yaml, json;  // the value of `a` in each language
        // Chooses the get<T> call made for both readers, through readAsText.
        Read read;
        std::string refusal, jsonRefusal;  // jsonRefusal "": the same
    } cases[] = {
        {"a fraction for an integer", "2.5", "2.5", Read::Int, "invalid integer value for a: 2.5", ""},
        {"a fraction for an unsigned", "0.5", "0.5", Read::Unsigned, "invalid unsigned value for a: 0.5", ""},
        {"an integer beyond 64 bits", "99999999999999999999", "99999999999999999999", Read::Int,
            "invalid integer value for a: 99999999999999999999", "invalid integer value for a: 1e+20"},
        {"an integer beyond 32 bits", "2147483648", "2147483648", Read::Int, "invalid integer value for a: 2147483648",
            ""},
        {"a float beyond its range", "1e40", "1e40", Read::Float, "invalid float value for a: 1e40",
            "invalid float value for a: 1e+40"},
        {"a number beyond a double", "1e400", "1e400", Read::Double, "invalid double value for a: 1e400",
            "invalid number value for a: 1e400 (beyond the range of a double)"},
        {"text after an integer", "12abc", "\"12abc\"", Read::Int, "invalid integer value for a: 12abc", ""},
        {"text after a real", "0.003xyz", "\"0.003xyz\"", Read::Double, "invalid double value for a: 0.003xyz", ""},
        {"text for a float", "abc", "\"abc\"", Read::Float, "invalid float value for a: abc", ""},
        {"a boolean for an integer", "true", "true", Read::Int, "invalid integer value for a: true", ""},
        {"a number for a boolean", "1", "1", Read::Bool, "invalid boolean value for a: 1 (give true or false)", ""},
        {"a fraction in a list of integers", "[1, 2.5]", "[1, 2.5]", Read::IntList,
            "invalid int value for std::vector<a>: [1, 2.5]", "invalid int value for std::vector<a>: 1,2.5"},
    };
    // Each row builds two ParserCase values with an empty expected Outcome, since run never looks
    // at expected. Rows that test text quote it in the JSON column so it arrives as a JSON string.
    // 99999999999999999999 exceeds 64 bits, so nlohmann::json keeps it as a double, and the
    // refusal shows it as 1e+20.
    for (const auto& c : cases) {
        const Outcome yaml = run({c.name, Source::Yaml, {"a: " + c.yaml}, "a", c.read, {}});
        EXPECT_EQ(yaml.kind, "invalid_argument") << c.name << " (YAML)";
        EXPECT_EQ(yaml.text, c.refusal) << c.name << " (YAML)";
        // The value is placed inside {"a": ...}, so an unquoted JSON column arrives as a JSON
        // number or boolean, not as a string.
        const Outcome json = run({c.name, Source::Json, {"{\"a\": " + c.json + "}"}, "a", c.read, {}});
        EXPECT_EQ(json.kind, "invalid_argument") << c.name << " (JSON)";
        // An empty jsonRefusal means the JSON reader must produce exactly the same message as the
        // YAML reader.
        EXPECT_EQ(json.text, c.jsonRefusal.empty() ? c.refusal : c.jsonRefusal) << c.name << " (JSON)";
    }
}

// Takes the items by value, so inserting the program name leaves the caller's list untouched. The
// string literals in it outlive the parseArguments call.
ParameterParser& addItems(ParameterParser& parser, std::vector<const char*> items) {
    items.insert(items.begin(), "prog");
    parser.parseArguments(static_cast<int>(items.size()), items.data());
    return parser;
}

// Turns checkAllUsed into text: the message of a std::runtime_error, or "(passed)" when nothing is
// thrown. Any other exception type propagates to the test.
std::string finalCheckMessage(ParameterParser& parser) {
    try {
        parser.checkAllUsed();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(passed)";
}

// A value given through add after parseYaml replaces the YAML value for that key only; b keeps its
// YAML value 2.
TEST(ParameterParserTest, ItemWinsOverYamlEntry) {
    ParameterParser parser;
    std::istringstream yaml("a: 1\nb: 2");
    parser.parseYaml(yaml);
    parser.add("a", "5");
    EXPECT_EQ(parser.get<int>("a"), 5);
    EXPECT_EQ(parser.get<int>("b"), 2);
}

// A second YAML source replaces only the keys it names. a becomes 3, and b stays 2 from the first
// source.
TEST(ParameterParserTest, LaterYamlSourceReplacesEntries) {
    ParameterParser parser;
    std::istringstream first("a: 1\nb: 2"), second("a: 3");
    parser.parseYaml(first);
    parser.parseYaml(second);
    EXPECT_EQ(parser.get<int>("a"), 3);
    EXPECT_EQ(parser.get<int>("b"), 2);
}

// Only unread keys are listed, and they come in sorted order (alpha before zeta), not in the order
// given. The key read with get is left out.
TEST(ParameterParserTest, FinalCheckNamesUnreadKeysInOrder) {
    ParameterParser parser;
    addItems(parser, {"-zeta=1", "-alpha=2", "-read=3"});
    parser.get<int>("read");
    EXPECT_EQ(finalCheckMessage(parser), "invalid parameter(s): alpha zeta");
}

// An empty key adds nothing after the space that precedes each listed key. The message therefore
// ends in ": ", which fits "alpha zeta" in the test above being built the same way.
TEST(ParameterParserTest, FinalCheckListsEmptyKeyAsTrailingBlank) {
    ParameterParser parser;
    addItems(parser, {"-=5"});
    EXPECT_EQ(finalCheckMessage(parser), "invalid parameter(s): ");
}

// has and hasDigest answer without marking a key as read. Both probed keys therefore stay in
// unconsumedKeys and in the final check, while the key read with get is gone from both.
TEST(ParameterParserTest, PresenceChecksDoNotConsume) {
    ParameterParser parser;
    std::istringstream yaml("probed: 1\nread: 2");
    parser.parseYaml(yaml);
    addItems(parser, {"-item"});
    EXPECT_TRUE(parser.has("probed"));
    EXPECT_TRUE(parser.hasDigest(ParameterParser::digest("item")));
    EXPECT_FALSE(parser.has("absent"));
    EXPECT_EQ(parser.get<int>("read"), 2);
    // std::set compares in sorted order, so the expected set does not depend on the order in which
    // keys were added.
    EXPECT_EQ(parser.unconsumedKeys(), (std::set<std::string>{"item", "probed"}));
    EXPECT_EQ(finalCheckMessage(parser), "invalid parameter(s): item probed");
}

// Keys from YAML, JSON and add are all reachable by digest, and a read by digest counts as a read.
// That is why the final check passes even though no key was read by name.
TEST(ParameterParserTest, ReadsByDigestReachEverySource) {
    ParameterParser parser;
    std::istringstream yaml("fromYaml: 4");
    parser.parseYaml(yaml);
    std::istringstream json(R"({"fromJson": "5"})");
    parser.parseJson(json);
    parser.add("fromItem", "6");
    EXPECT_EQ(parser.getByDigest<int>(ParameterParser::digest("fromYaml")), 4);
    EXPECT_EQ(parser.getByDigest<int>(ParameterParser::digest("fromJson")), 5);
    EXPECT_EQ(parser.getByDigest<int>(ParameterParser::digest("fromItem")), 6);
    // findKeyByDigest gives a pointer to the stored key name, or nullptr when no key has that
    // digest.
    EXPECT_EQ(*parser.findKeyByDigest(ParameterParser::digest("fromJson")), "fromJson");
    EXPECT_EQ(parser.findKeyByDigest(ParameterParser::digest("absent")), nullptr);
    EXPECT_FALSE(parser.hasDigest(ParameterParser::digest("absent")));
    EXPECT_EQ(finalCheckMessage(parser), "(passed)");
}

// The duplicate switch is consumed by the parser itself. It neither appears in the final check nor
// answers has, so only a itself needs reading.
TEST(ParameterParserTest, DuplicateSwitchIsNeverReported) {
    ParameterParser parser;
    addItems(parser, {"-allowDuplicateParameters", "-a=1"});
    parser.get<int>("a");
    EXPECT_EQ(finalCheckMessage(parser), "(passed)");
    EXPECT_FALSE(parser.has("allowDuplicateParameters"));
}

// deprecated marks a present key as read and prints one warning line for it. An empty note leaves
// out the colon and text, and an absent key prints nothing. The final check then passes with no
// get calls.
TEST(ParameterParserTest, DeprecatedKeyWarnsOnceAndCountsAsRead) {
    ParameterParser parser;
    addItems(parser, {"-old=1", "-older=2"});
    // Capture must begin before the deprecated calls so their warnings are caught.
    // GetCapturedStderr ends the capture and returns everything written since it began.
    testing::internal::CaptureStderr();
    parser.deprecated("old", "");
    parser.deprecated("older", "use new");
    parser.deprecated("absent", "never printed");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: the 'old' parameter is deprecated\n"
        "Quorvane WARN: the 'older' parameter is deprecated: use new\n");
    EXPECT_EQ(finalCheckMessage(parser), "(passed)");
}

}  // namespace
