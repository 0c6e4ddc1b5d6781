/*
 * Parses outside JSON text while a parser callback tracks the field being read, so that a failure
 * can name where parsing stopped. jsonTextError does the parse and turns library exceptions into a
 * reason string; parseJsonText puts the source in front of that reason and raises it.
 */
#include "util/json_text.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace util {
namespace {

// Where the parser is: one entry per open object or array, with the key or
// the element index of the value being read.
class FieldPath {
public:
    // Fed every parser event in order, and returning true keeps each value. For
    // {"cameras":[{"model":1}]} the levels become object (key cameras), array (index 0), object
    // (key model), and text() gives cameras[0].model.
    bool onEvent(nlohmann::json::parse_event_t event, const nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
            case Event::object_start: open(false); break;
            case Event::array_start: open(true); break;
            case Event::key:
                if (!levels_.empty()) levels_.back().key = parsed.is_string() ? parsed.get<std::string>() : "";
                break;
            case Event::object_end:
            case Event::array_end:
                // A closed container counts as one finished element of its parent, so its pop is
                // followed by valueDone; in the example above, the array index becomes 1 once the
                // inner object closes.
                if (!levels_.empty()) levels_.pop_back();
                valueDone();
                break;
            case Event::value: valueDone(); break;
        }
        return true;
    }

    // "cameras[0].model"; empty at the top level.
    std::string text() const {
        std::string out;
        for (const Level& level : levels_) {
            // An array level adds its index with no dot, and an object level with no key yet, such
            // as one just opened, adds nothing.
            if (level.array) {
                out += "[" + std::to_string(level.index) + "]";
            } else if (!level.key.empty()) {
                out += (out.empty() ? "" : ".") + level.key;
            }
        }
        return out;
    }

private:
    struct Level {
        bool array = false;
        std::size_t index = 0;
        std::string key;
    };

    void open(bool array) {
        Level level;
        level.array = array;
        levels_.push_back(level);
    }
    void valueDone() {
        if (!levels_.empty() && levels_.back().array) ++levels_.back().index;
    }

    std::vector<Level> levels_;
};

// The library's text without its "[json.exception.NAME.ID] " tag.
std::string libraryText(const nlohmann::json::exception& e) {
    const std::string text = e.what();
    // Cuts at the first "] ", and text without a tag comes back whole.
    const std::size_t end = text.find("] ");
    return end == std::string::npos ? text : text.substr(end + 2);
}

}  // namespace

std::string jsonTextError(const std::string& text, nlohmann::json& out) {
    FieldPath path;
    try {
        out = nlohmann::json::parse(text, [&path](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            return path.onEvent(event, parsed);
        });
        return "";
    } catch (const nlohmann::json::out_of_range& e) {
        // Numbers beyond double's range ("1e400") are the one out-of-range case.
        const std::string field = path.text();
        return (field.empty() ? std::string("a value") : "field `" + field + "`") + ": " + libraryText(e) +
            " (beyond the range of a double)";
    } catch (const nlohmann::json::exception& e) {
        // The path holds the last event before the failure, hence the wording "in or after".
        const std::string field = path.text();
        return "not valid JSON" + (field.empty() ? std::string() : " (in or after field `" + field + "`)") + ": " +
            libraryText(e);
    }
}

nlohmann::json parseJsonText(const std::string& text, const std::string& source) {
    nlohmann::json out;
    const std::string error = jsonTextError(text, out);
    if (!error.empty()) throwError("%s: %s", source.c_str(), error.c_str());
    return out;
}

}  // namespace util
