// Runs a program with FILE as its standard input, replacing this process (no fork), so that a
// command that needs input can be timed without a shell: hyperfine -N gives every command
// /dev/null. Costs one more exec of a small static program.
//
// bench_with_input FILE PROGRAM [ARGS...]
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_with_input FILE PROGRAM [ARGS...]\n");
        return 2;
    }
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::dup2(fd, STDIN_FILENO) < 0) {
        std::perror("bench_with_input");
        return 127;
    }
    ::execv(argv[2], argv + 2);
    std::perror("bench_with_input");
    return 127;
}
