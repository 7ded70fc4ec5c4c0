/*
 * Builds one JSON value from the outcomes of a run and prints it as indented text. json_results
 * counts the verdicts while case_value turns each outcome into an object, which holds one object
 * from tool_run for each recorded tool run. Arguments, variable values and output go through
 * bytes_value or stream, which add base64 when the bytes are not UTF-8. ordered_json keeps keys as
 * they are inserted, so the order of the statements is the order in the document.
 */
#include "json_results.hpp"

#include "../runner.hpp"
#include "../text.hpp"

#include <cstring>
#include <nlohmann/json.hpp>

namespace hook_chain {
namespace {

using json = nlohmann::ordered_json;

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A string when the bytes are UTF-8; else the text to show and the exact bytes.
json bytes_value(std::string_view bytes) {
    if (is_valid_utf8(bytes)) {
        return std::string(bytes);
    }
    return json{{"text", utf8_lossy(bytes)}, {"base64", base64(bytes)}};
}

json stream(const byte_head& head) {
    json value{{"text", utf8_lossy(head.bytes)}};
    if (!is_valid_utf8(head.bytes)) {
        value["base64"] = base64(head.bytes);
    }
    value["size"] = head.size;
    // The bytes the head does not hold: with size 70000 and 65536 bytes kept, cut is 4464. The
    // subtraction is unsigned, so size must not be below the kept length.
    value["cut"] = head.size - head.bytes.size();
    value["line_break_at_end"] = head.line_break_at_end;
    return value;
}

// There is no default label, so a compiler that warns about switches can point at an enumerator
// without a name here.
const char* end_name(run_end end) {
    switch (end) {
    case run_end::exited:
        break;
    case run_end::signal:
        return "signal";
    case run_end::timeout:
        return "timeout";
    case run_end::case_timeout:
        return "case-timeout";
    case run_end::output_limit:
        return "output-limit";
    }
    return "exited";
}

json tool_run(const tool_run_record& run) {
    json argv = json::array();
    for (const auto& word : run.argv) {
        argv.push_back(bytes_value(word));
    }
    json environment = json::array();
    for (const auto& [name, value] : run.environment) {
        environment.push_back({{"name", utf8_lossy(name)}, {"value", bytes_value(value)}});
    }
    json unset = json::array();
    for (const auto& name : run.unset) {
        unset.push_back(utf8_lossy(name));
    }
    // Stays null unless a signal number was recorded. sigabbrev_np gives KILL for SIGKILL, hence
    // the SIG put in front; where it knows no abbreviation it returns null, and the name becomes
    // the word signal and the number.
    json signal = nullptr;
    if (run.signal != 0) {
        const char* abbreviation = ::sigabbrev_np(run.signal);
        signal = {{"number", run.signal},
                  {"name", abbreviation != nullptr ? std::string("SIG") + abbreviation
                                                   : "signal " + std::to_string(run.signal)}};
    }
    // The exit code is null when it is negative or a signal was recorded, so a reader cannot take
    // it for a real exit. The arrays are moved in and must not be used after this.
    return {{"command_line", run.command_line},
            {"argv", std::move(argv)},
            {"environment", std::move(environment)},
            {"unset", std::move(unset)},
            {"stdin", stream(run.stdin_head)},
            {"ended", end_name(run.ended)},
            {"exit_code", run.exit_code >= 0 && run.signal == 0 ? json(run.exit_code) : json()},
            {"signal", std::move(signal)},
            {"result", run.outcome},
            {"duration_seconds", seconds(run.elapsed)},
            {"stdout", stream(run.stdout_head)},
            {"stderr", stream(run.stderr_head)},
            {"left_behind", run.leftovers.empty() ? json() : json(run.leftovers)}};
}

// A final newline adds no empty entry, while an empty line in the middle does.
json lines(const std::string& text) {
    json array = json::array();
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        // The report indents these under the case; a program wants them bare.
        std::string_view line(text.data() + start, end - start);
        while (!line.empty() && line.front() == ' ') {
            line.remove_prefix(1);
        }
        array.push_back(std::string(line));
        start = end + 1;
    }
    return array;
}

json case_value(const case_outcome& o, std::string_view suite) {
    const verdict v = verdict_of(o);
    const std::string_view promise = o.test->promise;
    json not_run_because = nullptr;
    if (v == verdict::not_run) {
        not_run_because = o.status == case_status::ignored   ? "ignored"
                          : o.status == case_status::not_run ? "fail-fast"
                                                             : "interrupted";
    }
    json fixture = json::array();
    for (const auto& line : o.journal.fixture) {
        fixture.push_back(line);
    }
    json runs = json::array();
    for (const auto& run : o.journal.runs) {
        runs.push_back(tool_run(run));
    }
    // iteration counts from zero, the document from one. An empty promise gives null for both
    // promise and contract_anchor, and a passed case has a null message even when o.message holds
    // text.
    json value{
        {"name", o.test->name},
        {"suite", suite},
        {"run", o.iteration + 1},
        {"promise", promise.empty() ? json() : json(promise)},
        {"contract_anchor", promise.empty() ? json() : json("CONTRACT.md#" + std::string(promise))},
        {"verdict", verdict_name(v)},
        {"not_run_because", std::move(not_run_because)},
        {"duration_seconds", seconds(o.elapsed)},
        {"message", o.message.empty() || v == verdict::passed ? json() : json(o.message)},
        {"expectation", o.expected == nullptr
                            ? json()
                            : json{{"reason", o.expected->reason}, {"line", o.expected->line}}},
        {"location", o.where.empty() ? json() : json(o.where)},
        {"fixture", std::move(fixture)},
        {"notes", lines(notes_lines(o))},
    };
    // The initializer above stops short of tool_runs so that this optional key comes before it.
    if (!o.journal.history_commands.empty()) {
        value["history_commands"] = o.journal.history_commands;
    }
    value["tool_runs"] = std::move(runs);
    return value;
}

const char* status_name(int status) {
    switch (status) {
    case exit_passed:
        return "passed";
    case exit_failed:
        return "failed";
    case exit_machine:
        return "error";
    case exit_unwritten:
        return "unwritten";
    default:
        break;
    }
    return "interrupted";
}

// shuffle comes from the caller because parse_options does not set options.shuffle when only
// --seed is given. A zero in histories or history_length becomes null, as it stands for no count
// given.
json options_value(const runner_options& options, bool shuffle, const std::string& expect) {
    const auto optional_count = [](unsigned n) { return n == 0 ? json() : json(n); };
    return {{"filters", options.filters},
            {"exact", options.exact},
            {"skip", options.skip},
            {"shuffle", shuffle},
            {"repeat", options.repeat},
            {"fail_fast", options.fail_fast},
            {"test_threads", options.threads},
            {"timeout_seconds", options.timeout_seconds},
            {"case_timeout_seconds", options.case_timeout_seconds},
            {"output_limit", options.output_limit},
            {"histories", optional_count(options.histories)},
            {"history_length", optional_count(options.history_length)},
            {"keep", options.keep},
            {"expect", expect.empty() ? json() : json(expect)}};
}

} // namespace

// Takes three bytes at a time as one 24-bit group and writes four 6-bit digits. For hi the group
// is 0x686900, its first three digits are 26, 6 and 36, and the result is aGk= with padding for
// the missing byte. Empty input gives an empty text.
std::string base64(std::string_view bytes) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Bytes past the end read as zero. The cast to unsigned char matters: a negative char
        // would otherwise spread its sign bits over the whole group.
        const auto byte = [&](std::size_t at) {
            return at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0u;
        };
        const unsigned group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        text += digits[group >> 18 & 63];
        text += digits[group >> 12 & 63];
        text += i + 1 < bytes.size() ? digits[group >> 6 & 63] : '=';
        text += i + 2 < bytes.size() ? digits[group & 63] : '=';
    }
    return text;
}

std::string json_results(const std::vector<case_outcome>& outcomes, const json_run& run) {
    // Each text verdict_name returns has to be a key here: the loop reads the count with get,
    // which throws on the null a new key would start as. Starting at zero also keeps verdicts that
    // did not occur in the document.
    json counts{{"cases", outcomes.size()},
                {"passed", 0},
                {"failed", 0},
                {"error", 0},
                {"xfail", 0},
                {"xpass", 0},
                {"not run", 0}};
    std::size_t left_on_disk = 0;
    json cases = json::array();
    for (const auto& o : outcomes) {
        auto& count = counts[verdict_name(verdict_of(o))];
        count = count.get<std::size_t>() + 1;
        left_on_disk += o.journal.left_on_disk.size();
        cases.push_back(case_value(o, run.suite_name));
    }
    // run.options is dereferenced, so the caller must set it; its default is null. The seed is
    // written as a string because many JSON readers hold numbers as doubles, which are exact for
    // whole numbers only up to 2^53.
    const json document{
        {"format", "hook_chain-results"},
        {"format_version", 1},
        {"suite", {{"name", run.suite_name}, {"version", run.version}}},
        {"tool", run.tool},
        {"seed", std::to_string(run.seed)},
        {"options", options_value(*run.options, run.shuffle, run.options->expect)},
        {"host", run.host},
        {"started", run.started},
        {"duration_seconds", seconds(run.total)},
        {"status", status_name(run.exit_status)},
        {"exit_status", run.exit_status},
        {"interrupted", run.interrupted},
        {"counts", std::move(counts)},
        {"sandboxes_left_on_disk", left_on_disk},
        {"cases", std::move(cases)},
    };
    // Every text the suite wrote is UTF-8 already; replacing is the guard for one that is not.
    return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

} // namespace hook_chain
