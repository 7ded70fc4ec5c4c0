// Runs a command and appends the peak resident memory of the largest process of its tree, in
// KiB, as one line to FILE; exits with the command's status. Costs one spawn, so it can sit
// inside a timed command.
//
// bench_peak_rss FILE PROGRAM [ARGS...]
#include <cstdio>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_peak_rss FILE PROGRAM [ARGS...]\n");
        return 2;
    }
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
        std::fprintf(stderr, "bench_peak_rss: cannot start %s\n", argv[2]);
        return 127;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0) {
        return 127;
    }
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    std::FILE* out = std::fopen(argv[1], "a");
    if (out == nullptr || std::fprintf(out, "%ld\n", usage.ru_maxrss) < 0 ||
        std::fclose(out) != 0) {
        std::fprintf(stderr, "bench_peak_rss: cannot write %s\n", argv[1]);
        return 127;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
