// Outside JSON text: every failure is the engine's error naming the source
// and the field, numbers beyond a double's range included (the JSON library
// throws out_of_range for those, which a reader must not let out).
#include "util/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "common/error_text.hpp"

namespace {

TEST(JsonText, ErrorsNameTheSourceAndTheField) {
    struct Case {
        const char* text;
        std::string error;  // after "Quorvane error: data.bin.json: "
    };
    const Case cases[] = {
        {R"({"fps": 1e400})", "field `fps`: number overflow parsing '1e400' (beyond the range of a double)"},
        {R"({"a": {"b": [1, 2, -1e2030]}})",
            "field `a.b[2]`: number overflow parsing '-1e2030' (beyond the range of a double)"},
        {R"([{"x": 1}, {"y": [0, 1e999]}])",
            "field `[1].y[1]`: number overflow parsing '1e999' (beyond the range of a double)"},
        {"1e400", "a value: number overflow parsing '1e400' (beyond the range of a double)"},
        {R"({"width": 4, "height": })",
            "not valid JSON (in or after field `height`): parse error at line 1, column 24: syntax error while "
            "parsing value - unexpected '}'; expected '[', '{', or a literal"},
        {"",
            "not valid JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
            "input; expected '[', '{', or a literal"},
        {"{\"a\": 1} x",
            "not valid JSON: parse error at line 1, column 10: syntax error while parsing value - invalid literal; "
            "last read: '1} x'; expected end of input"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(test::errorText([&] { util::parseJsonText(c.text, "data.bin.json"); }),
            "Quorvane error: data.bin.json: " + c.error)
            << c.text;
    }
}

TEST(JsonText, ParsesWhatTheLibraryParses) {
    const std::string text = R"({"fps": 1e300, "list": [1, {"k": "v"}], "flag": true})";
    EXPECT_EQ(util::parseJsonText(text, "x"), nlohmann::json::parse(text));
    nlohmann::json out;
    EXPECT_EQ(util::jsonTextError(text, out), "");
    EXPECT_EQ(out.at("fps").get<double>(), 1e300);
}

}  // namespace
