// hook_chain_report: turns the JSON results of one or more runs of the suites into one
// self-contained HTML page. Exit 0 when the page was written, 2 on a usage error or a results
// file it cannot read, 3 when the page could not be written.
#include "page.hpp"
#include "results.hpp"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace hook_chain::report;

namespace {

// The CONTRACT.md installed beside the program (PREFIX/share/doc/hook_chain), else the one of the
// source tree it was built from.
fs::path default_contract() {
    std::error_code ignored;
    // With the error_code overload a failed read gives an empty path instead of an exception, and
    // the lookup falls through to the path fixed at build time.
    const fs::path self = fs::read_symlink("/proc/self/exe", ignored);
    if (!self.empty()) {
        // Two steps up from the program's own path, so PREFIX/bin/hook_chain_report leads to
        // PREFIX.
        const fs::path installed =
            self.parent_path().parent_path() / "share" / "doc" / "hook_chain" / "CONTRACT.md";
        if (fs::is_regular_file(installed, ignored)) {
            return installed;
        }
    }
    // Returned without a check that it exists: main carries on without an order of promises when a
    // default contract cannot be opened.
    return HOOK_CHAIN_CONTRACT;
}

// A file: URL of an absolute path, every byte but the unreserved ones and '/' percent-encoded.
std::string file_url(const fs::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (const char c : fs::absolute(path).lexically_normal().string()) {
        // A plain char may be negative, which std::isalnum does not accept and which would index
        // `hex` out of range after the shift.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || std::strchr("-._~/", c) != nullptr) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    return out;
}

// Four draws of the random device as hex digits, joined without padding, so the length varies from
// page to page. Hex digits alone need no quoting in the policy or in an attribute.
std::string random_nonce() {
    std::random_device device;
    std::ostringstream out;
    out << std::hex;
    for (int i = 0; i < 4; ++i) {
        out << device();
    }
    return out.str();
}

// FILE, or NAME=FILE; an argument that names an existing file is a file whole, so that a path
// holding '=' needs no name.
named_run read_argument(const std::string& argument) {
    std::error_code ignored;
    const std::size_t equals = argument.find('=');
    // A failed existence check counts as "does not exist", and the argument is then split at its
    // '='.
    if (equals == std::string::npos || fs::exists(argument, ignored)) {
        return {"", read_run(argument)};
    }
    if (equals == 0) {
        throw results_error("\"" + argument + "\": the name before '=' is empty (NAME=FILE)");
    }
    // Only the first '=' splits, so "a=b=c.json" is the file "b=c.json" under the name "a".
    return {argument.substr(0, equals), read_run(argument.substr(equals + 1))};
}

// Replaces `path` whole: a reader never sees half a page.
void write_page(const std::string& path, const std::string& page) {
    if (path == "-") {
        // The flush pushes the page out before the state is tested; otherwise a full disk or
        // closed pipe could go unnoticed until exit.
        std::cout << page << std::flush;
        if (!std::cout) {
            throw std::system_error(errno, std::generic_category(), "cannot write standard output");
        }
        return;
    }
    const fs::path target(path);
    // The temporary file lies in the target's own directory, because a rename is a single step
    // only within one file system. The process id keeps two simultaneous runs apart: with pid 42,
    // "out/page.html" is first written as "out/.page.html.tmp42".
    const fs::path temporary = target.parent_path() / ("." + target.filename().string() + ".tmp" +
                                                       std::to_string(::getpid()));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << page;
        // Closed by hand so that a failure to write the last buffered bytes shows in the stream's
        // state; the destructor would swallow it.
        out.close();
        if (!out) {
            // Saved first, since removing the temporary file may overwrite errno.
            const int error = errno;
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw std::system_error(error, std::generic_category(),
                                    "cannot write " + temporary.string());
        }
    }
    std::error_code error;
    fs::rename(temporary, target, error);
    if (error) {
        fs::remove(temporary, error);
        throw std::system_error(error, "cannot replace " + path);
    }
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Writes one self-contained HTML page from the JSON results of runs of the "
                 "suites (--json FILE): a grid of every case against every implementation, its "
                 "totals, and each failure with its tool runs.",
                 "hook_chain_report"};
    std::vector<std::string> inputs;
    std::string output = "conformance.html";
    std::string contract;
    std::string contract_url;
    page_settings settings;
    app.add_option("results", inputs,
                   "results files, each FILE or NAME=FILE; runs of one NAME (without one, of one "
                   "tool) share a column when they are of different suites")
        ->required();
    app.add_option("-o,--output", output, "the page to write, - for standard output")
        ->capture_default_str();
    app.add_option("--title", settings.title, "the page's title")->capture_default_str();
    app.add_option("--contract", contract,
                   "the CONTRACT.md whose order of promises the rows follow (default: the one "
                   "installed beside the program, else the source tree's)");
    app.add_option("--contract-url", contract_url,
                   "where a promise links, before #<promise> (default: the contract as a file: "
                   "URL)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 prints the help or the error itself and returns 0 for help; its various error
        // codes all become the single usage status 2.
        const int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }
    try {
        std::vector<named_run> runs;
        for (const auto& input : inputs) {
            runs.push_back(read_argument(input));
        }
        const fs::path contract_path = contract.empty() ? default_contract() : fs::path(contract);
        std::ifstream contract_in(contract_path, std::ios::binary);
        // Only a contract named on the command line has to be readable. Without the default one
        // the order stays empty, and the rows of a suite are sorted by the text of their promise.
        if (contract_in) {
            std::ostringstream text;
            text << contract_in.rdbuf();
            settings.promise_order = contract_promises(text.str());
        } else if (!contract.empty()) {
            throw results_error("cannot read the contract " + contract + ": " +
                                std::strerror(errno));
        }
        // Set whether or not the contract could be read, so promises carry a link in either case.
        settings.contract_url = !contract_url.empty() ? contract_url : file_url(contract_path);
        settings.nonce = random_nonce();
        // The page is complete in memory before the output is touched, so an unreadable results
        // file leaves an earlier page as it was.
        write_page(output, render_page(arrange_columns(std::move(runs)), settings));
    } catch (const results_error& e) {
        std::cerr << "hook_chain_report: " << e.what() << "\n";
        return 2;
    } catch (const std::system_error& e) {
        std::cerr << "hook_chain_report: " << e.what() << "\n";
        return 3;
    }
    // With "-" the page itself went to standard output, and this line would end up inside the
    // HTML.
    if (output != "-") {
        std::cout << "conformance page: " << fs::absolute(output).string() << "\n";
    }
    return 0;
}
