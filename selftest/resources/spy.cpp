// A tool that records how it was run, for the tool runner's tests: its arguments, the
// variables the runner sets and every byte of its input go to <HOME>/spy-record, one item a
// line, and then it behaves as SPY_SLEEP (seconds), SPY_STDOUT and SPY_EXIT say.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        return 99;
    }
    std::string input;
    char buffer[4096];
    for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) > 0;) {
        input.append(buffer, static_cast<size_t>(n));
    }

    FILE* record = std::fopen((std::string(home) + "/spy-record").c_str(), "w");
    if (record == nullptr) {
        return 98;
    }
    for (int i = 1; i < argc; ++i) {
        std::fprintf(record, "arg=%s\n", argv[i]);
    }
    for (const char* name :
         {"HOME", "USERPROFILE", "ZOP_HOME", "VESK_SESSION_ID", "SPY_INHERITED"}) {
        const char* value = std::getenv(name);
        std::fprintf(record, "%s%s%s\n", name, value ? "=" : " unset", value ? value : "");
    }
    std::fputs("stdin=", record);
    std::fwrite(input.data(), 1, input.size(), record);
    std::fclose(record);

    if (const char* seconds = std::getenv("SPY_SLEEP")) {
        ::sleep(static_cast<unsigned>(std::atoi(seconds)));
    }
    if (const char* out = std::getenv("SPY_STDOUT")) {
        std::fputs(out, stdout);
    }
    const char* code = std::getenv("SPY_EXIT");
    return code ? std::atoi(code) : 0;
}
