// The floor of a first lookup among many agents: reads every perch's info.json below an agents
// directory, each opened relative to the directory, read to its end and closed. With --rewrite,
// it then does what keeping a lookup cache costs at least: reads FILE whole and replaces it with
// the same bytes through a temporary file and a rename. With --stat, it only looks at each
// info.json's status without opening it: the least a lookup can do to learn that no registration
// changed. Linked like vesk, so start-up costs alike.
//
// bench_read_files AGENTS_DIR [--rewrite FILE | --stat]
//                                  exit 0 when the directory could be listed and held files
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads `file` whole and puts the same bytes back under its name by a rename.
bool rewrite(const char* file) {
    std::string content;
    char buffer[65536];
    const int in = ::open(file, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;) {
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(in);
    const std::string temp = std::string(file) + ".floor-tmp";
    const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        return false;
    }
    const bool written =
        ::write(out, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return ::close(out) == 0 && written && ::rename(temp.c_str(), file) == 0;
}

} // namespace

int main(int argc, char** argv) {
    const bool with_rewrite = argc == 4 && std::string(argv[2]) == "--rewrite";
    const bool stat_only = argc == 3 && std::string(argv[2]) == "--stat";
    if (argc != 2 && !with_rewrite && !stat_only) {
        std::fprintf(stderr, "usage: bench_read_files AGENTS_DIR [--rewrite FILE | --stat]\n");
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
        if (stat_only) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), info.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                total += static_cast<std::size_t>(st.st_size);
            }
            continue;
        }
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
    if (with_rewrite && !rewrite(argv[3])) {
        std::perror("bench_read_files: rewrite");
        return 1;
    }
    return total > 0 ? 0 : 1;
}
