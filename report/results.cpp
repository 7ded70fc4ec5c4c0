/*
 * Turns the text of a results document into a run_record, or throws results_error saying where the
 * document goes wrong. read_run loads a file and hands its text to parse_run, which parses the
 * JSON and walks it through nested readers, one for each object, down to cases, tool runs and
 * streams. A reader knows only its path inside the document; parse_run puts the source name in
 * front of each complaint as it passes out. Format and version are checked before the other
 * members are read.
 */
#include "results.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace hook_chain::report {
namespace {

using json = nlohmann::json;

constexpr std::string_view format_name = "hook_chain-results";
constexpr int format_version = 1;

// Reads members of one object, naming the member's path in every complaint.
class reader {
public:
    // Keeps a reference to the object, not a copy, so the parsed document must outlive its
    // readers. The check here lets the other methods call find() without asking again whether they
    // hold an object.
    reader(const json& object, std::string path) : object_(object), path_(std::move(path)) {
        if (!object_.is_object()) {
            fail(path_, "should be an object");
        }
    }

    [[noreturn]] static void fail(const std::string& path, const std::string& what) {
        throw results_error(path + " " + what);
    }

    // A member that is present but null is still returned; the typed methods built on this one
    // decide whether null will do.
    const json& member(const char* name) const {
        const auto found = object_.find(name);
        if (found == object_.end()) {
            fail(path_, std::string("has no member \"") + name + "\"");
        }
        return *found;
    }

    // Treats a null member like an absent one, so optional members may be written either way.
    bool has(const char* name) const {
        const auto found = object_.find(name);
        return found != object_.end() && !found->is_null();
    }

    // A string member; null reads as empty where the format allows it.
    std::string text(const char* name, bool nullable = false) const {
        // nullable excuses null only: a member that is absent altogether still fails in member().
        const json& value = member(name);
        if (value.is_null() && nullable) {
            return {};
        }
        if (!value.is_string()) {
            fail(path_ + "." + name, "should be a string");
        }
        return value.get<std::string>();
    }

    // Integers pass as well, so a duration written as 1 reads as 1.0.
    double number(const char* name) const {
        const json& value = member(name);
        if (!value.is_number()) {
            fail(path_ + "." + name, "should be a number");
        }
        return value.get<double>();
    }

    // The parser stores non-negative integers as unsigned; the second test also admits a signed
    // integer that is not below zero. A value with a fraction part, even 1.0, is a float and is
    // refused.
    std::uint64_t count(const char* name) const {
        const json& value = member(name);
        if (!value.is_number_unsigned() &&
            !(value.is_number_integer() && value.get<long long>() >= 0)) {
            fail(path_ + "." + name, "should be a whole number");
        }
        return value.get<std::uint64_t>();
    }

    // An empty array passes and gives an empty vector, while null is refused.
    std::vector<std::string> texts(const char* name) const {
        const json& value = member(name);
        if (!value.is_array() ||
            !std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); })) {
            fail(path_ + "." + name, "should be an array of strings");
        }
        return value.get<std::vector<std::string>>();
    }

    const json& array(const char* name) const {
        const json& value = member(name);
        if (!value.is_array()) {
            fail(path_ + "." + name, "should be an array");
        }
        return value;
    }

    // The nested reader refers into the same document and extends the path, so complaints read
    // like cases[0].tool_runs[0].stdout.
    reader object(const char* name) const { return reader(member(name), path_ + "." + name); }

    const std::string& path() const { return path_; }

private:
    const json& object_;
    std::string path_;
};

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

// Each character adds six bits at the low end of `bits`, and a byte is taken from the top of the
// pending ones as soon as eight are there. "Yf8=" brings 24, 31 and 60: after two characters 12
// bits wait, giving 0x61 and leaving 4; the third makes 10, giving 0xFF and leaving 2, and '='
// ends the loop. Bits already used drift upwards, and the mask keeps them out of the output.
std::string base64_decode(const std::string& text, const std::string& path) {
    std::string out;
    unsigned bits = 0;
    int pending = 0;
    for (const char c : text) {
        if (c == '=') {
            break;
        }
        const int value = base64_value(c);
        if (value < 0) {
            reader::fail(path, "is not base64");
        }
        bits = (bits << 6) | static_cast<unsigned>(value);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out += static_cast<char>((bits >> pending) & 0xFF);
        }
    }
    return out;
}

stream_record read_stream(const reader& r, const char* name) {
    const reader s = r.object(name);
    stream_record out;
    // Base64 wins over "text" when both are there, and "text" is required only when there is no
    // base64. The path is passed along because base64_decode has no reader to name the member by.
    out.bytes =
        s.has("base64") ? base64_decode(s.text("base64"), s.path() + ".base64") : s.text("text");
    out.size = s.count("size");
    out.cut = s.count("cut");
    return out;
}

tool_run_record read_tool_run(const reader& r) {
    tool_run_record out;
    out.command_line = r.text("command_line");
    out.result = r.text("result");
    out.seconds = r.number("duration_seconds");
    out.input = read_stream(r, "stdin");
    out.output = read_stream(r, "stdout");
    out.errors = read_stream(r, "stderr");
    out.left_behind = r.text("left_behind", true);
    return out;
}

case_record read_case(const reader& r) {
    case_record out;
    out.name = r.text("name");
    out.suite = r.text("suite");
    out.iteration = static_cast<unsigned>(r.count("run"));
    out.promise = r.text("promise", true);
    out.verdict = r.text("verdict");
    // Only the spellings listed in `verdicts` get through, so a record that has been read never
    // holds another one.
    if (std::find(std::begin(verdicts), std::end(verdicts), out.verdict) == std::end(verdicts)) {
        reader::fail(r.path() + ".verdict", "is \"" + out.verdict + "\", which is no verdict");
    }
    out.not_run_because = r.text("not_run_because", true);
    out.seconds = r.number("duration_seconds");
    out.message = r.text("message", true);
    out.location = r.text("location", true);
    // An absent or null expectation leaves the field empty, but one that is given must have a
    // string as its reason.
    if (r.has("expectation")) {
        out.expectation = r.object("expectation").text("reason");
    }
    out.fixture = r.texts("fixture");
    out.notes = r.texts("notes");
    if (r.has("history_commands")) {
        out.history_commands = r.text("history_commands");
    }
    const json& runs = r.array("tool_runs");
    // Goes by index because the position becomes part of the path in a complaint.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        out.tool_runs.push_back(
            read_tool_run(reader(runs[i], r.path() + ".tool_runs[" + std::to_string(i) + "]")));
    }
    return out;
}

} // namespace

run_record parse_run(std::string_view json_text, const std::string& source) {
    json document;
    // Has a try of its own so that a syntax error is reported as "not JSON", apart from a
    // well-formed document with the wrong content.
    try {
        document = json::parse(json_text);
    } catch (const json::parse_error& e) {
        throw results_error(source + ": not JSON: " + e.what());
    }
    try {
        const reader r(document, "the document");
        // has() comes first so that a missing or null format gets this explanation too, not just a
        // complaint about a member.
        if (!r.has("format") || r.text("format") != format_name) {
            reader::fail(r.path(), "is not a hook_chain results file (its \"format\" should be \"" +
                                       std::string(format_name) + "\"; write one with --json)");
        }
        // Checked before the rest, so that a document of another version is refused for its
        // version and not for some member that differs.
        if (r.count("format_version") != format_version) {
            reader::fail(r.path(),
                         "has format_version " + std::to_string(r.count("format_version")) +
                             ", this program reads version " + std::to_string(format_version));
        }
        run_record out;
        out.source = source;
        const reader suite = r.object("suite");
        out.suite = suite.text("name");
        out.suite_version = suite.text("version");
        out.tool = r.text("tool");
        out.seed = r.text("seed");
        out.started = r.text("started");
        out.host = r.text("host");
        out.status = r.text("status");
        out.seconds = r.number("duration_seconds");
        const json& cases = r.array("cases");
        for (std::size_t i = 0; i < cases.size(); ++i) {
            out.cases.push_back(read_case(reader(cases[i], "cases[" + std::to_string(i) + "]")));
        }
        return out;
    } catch (const json::exception& e) {
        throw results_error(source + ": " + e.what());
    } catch (const results_error& e) {
        throw results_error(source + ": " + e.what());
    }
}

run_record read_run(const std::string& path) {
    // Opening a stream need not set errno, so clearing it keeps an older error from being reported
    // as the reason.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw results_error("cannot read " + path + ": " +
                            (errno != 0 ? std::strerror(errno) : "cannot open it"));
    }
    // An empty file gives an empty text, which parse_run then refuses as not JSON.
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        throw results_error("cannot read " + path);
    }
    return parse_run(text.str(), path);
}

} // namespace hook_chain::report
