// A child that misbehaves on request, for the process layer's tests:
//   child echo                 copy stdin to stdout
//   child flood BYTES          write BYTES to stdout and to stderr without reading stdin
//   child exit CODE            exit at once with CODE, stdin unread
//   child signal SIG           kill itself with SIG
//   child sleep SECONDS        sleep, stdin unread
//   child grandchild PIDFILE   leave a process holding the pipes, record its pid, exit 0
//   child fds                  print the numbers of its open descriptors
//   child env NAME...          print NAME=value for each variable set
//   child bytes HEX            write the bytes given in hex to stdout
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace {

void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            std::exit(3);
        data += n;
        size -= static_cast<size_t>(n);
    }
}

int echo() {
    char buffer[65536];
    for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) > 0;)
        write_all(1, buffer, static_cast<size_t>(n));
    return 0;
}

int flood(long bytes) {
    std::string chunk(65536, 'x');
    for (long left = bytes; left > 0; left -= static_cast<long>(chunk.size())) {
        const size_t n = static_cast<size_t>(std::min<long>(left, static_cast<long>(chunk.size())));
        write_all(1, chunk.data(), n);
        write_all(2, chunk.data(), n);
    }
    return 0;
}

int grandchild(const char* pid_file) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::sleep(60); // holds stdout and stderr open
        ::_exit(0);
    }
    FILE* out = std::fopen(pid_file, "w");
    std::fprintf(out, "%d", static_cast<int>(pid));
    std::fclose(out);
    std::puts("parent done");
    return 0;
}

int fds() {
    DIR* dir = ::opendir("/proc/self/fd");
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
            continue;
        std::printf("%s\n", entry->d_name);
    }
    ::closedir(dir);
    return 0;
}

int bytes(const char* hex) {
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    write_all(1, out.data(), out.size());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    const char* arg = argc > 2 ? argv[2] : "";
    if (mode == "echo")
        return echo();
    if (mode == "flood")
        return flood(std::atol(arg));
    if (mode == "exit")
        return std::atoi(arg);
    if (mode == "signal")
        return ::raise(std::atoi(arg));
    if (mode == "sleep")
        return static_cast<int>(::sleep(static_cast<unsigned>(std::atoi(arg))));
    if (mode == "grandchild")
        return grandchild(arg);
    if (mode == "fds")
        return fds();
    if (mode == "env") {
        for (int i = 2; i < argc; ++i)
            if (const char* value = std::getenv(argv[i]))
                std::printf("%s=%s\n", argv[i], value);
        return 0;
    }
    if (mode == "bytes")
        return bytes(arg);
    return 2;
}
