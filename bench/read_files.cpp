// The floor of a first lookup among many agents: reads every perch's info.json below an agents
// directory, each opened relative to the directory, read to its end and closed, and nothing
// else. Linked like vesk, so start-up costs alike.
//
// bench_read_files AGENTS_DIR    exit 0 when the directory could be listed
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_read_files AGENTS_DIR\n");
        return 2;
    }
    DIR* dir = ::opendir(argv[1]);
    if (dir == nullptr) {
        std::perror("bench_read_files");
        return 1;
    }
    char buffer[65536];
    std::size_t total = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string info = std::string(entry->d_name) + "/info.json";
        const int fd = ::openat(::dirfd(dir), info.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            total += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    ::closedir(dir);
    return total > 0 ? 0 : 1;
}
