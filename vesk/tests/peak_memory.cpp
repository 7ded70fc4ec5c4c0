// peak_memory FILE PROGRAM [ARG...]: runs PROGRAM and writes its peak resident size in KiB to
// FILE, then exits as PROGRAM did (128 + N when killed by signal N).
//
// A process keeps the peak of every image it was before an exec, and a child started from a
// large test process, by fork or by posix_spawn, begins with that process's peak. This small
// program forks its own child, whose count starts from this program's few pages, so what it
// reports is the measured program's own peak and nothing of the test that started it.
#include <cerrno>
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: peak_memory FILE PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("peak_memory: fork");
        return 125;
    }
    if (child == 0) {
        ::execv(argv[2], argv + 2);
        std::perror("peak_memory: exec");
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("peak_memory: wait4");
            return 125;
        }
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr || std::fprintf(out, "%ld\n", usage.ru_maxrss) < 0 ||
        std::fclose(out) != 0) {
        std::perror("peak_memory: cannot write the figure");
        return 125;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
