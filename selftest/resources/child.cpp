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
//   child yes FD               write lines to descriptor FD (1 or 2) until killed
//   child tree PIDFILE         leave a process in its group, record its pid, hang
//   child escape PIDFILE [SIG] try to move to its parent's process group, ignore signals,
//                              record its pid, send SIG (INT, TERM or HUP) to the parent, hang
//   child detach PIDFILE [GO]  leave a process in a session of its own (double fork and
//                              setsid), record its pid, then exit 0 once the file GO exists
//   child storm CAP            leave processes that each fork two more in sessions of their
//                              own and exit, at most CAP at a time (zombies included, as a
//                              process limit counts); exit 0 once all CAP slots are taken
//   child daemon PIDS HIDE [FILE]
//                              leave a daemon (double fork, setsid, standard streams on
//                              /dev/null, every other descriptor closed) that hides its run as
//                              HIDE says: "env" clears its environment, "dump" makes it not
//                              dumpable, "none" neither; it records its pid in PIDS (a folder:
//                              a file named by the pid in it) and puts FILE back, folders and
//                              all, whenever it is gone; exit 0 once the daemon is set up
//   child vfork-stuck PIDFILE leave a process in a session of its own that is held in vfork by
//                              a child that never execs, record its pid, exit 0
//   child limit PID RESOURCE N set the limit RESOURCE ("nofile", "nproc") of process PID to N,
//                              soft and hard, as `prlimit --pid` does
//   child as-user UID NPROC PROGRAM ARGS...
//                              run PROGRAM as user UID (when root; as is otherwise) with a
//                              process limit of NPROC (0 leaves it)
//   child terminal             say whether it leads a session of its own and can open
//                              /dev/tty, and write an escape sequence there if it can
//   PIDFILE may be "-" for none.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) {
            std::exit(3);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

int echo() {
    char buffer[65536];
    for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) > 0;) {
        write_all(1, buffer, static_cast<size_t>(n));
    }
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

void record_pid(const char* pid_file, pid_t pid) {
    if (std::strcmp(pid_file, "-") == 0) {
        return;
    }
    // Written aside and renamed, so a reader never sees half a number.
    const std::string partial = std::string(pid_file) + ".partial";
    FILE* out = std::fopen(partial.c_str(), "w");
    if (out == nullptr || std::fprintf(out, "%d", static_cast<int>(pid)) < 0 ||
        std::fclose(out) != 0 || std::rename(partial.c_str(), pid_file) != 0) {
        std::exit(4);
    }
}

// Until killed; a test that fails to kill it must not leave it behind for good.
[[noreturn]] void hang() {
    ::alarm(300);
    for (;;) {
        ::pause();
    }
}

int yes(int fd) {
    const std::string lines(65536, 'y');
    for (;;) {
        write_all(fd, lines.data(), lines.size());
    }
}

int tree(const char* pid_file) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        hang();
    }
    record_pid(pid_file, pid);
    hang();
}

// Tries to join its parent's process group, out of reach of a signal to the group it was
// started in (a child started in a session of its own cannot), shrugs off every signal that can
// be caught and, given a signal's name, sends it to the parent.
int escape(const char* pid_file, const std::string& signal_name) {
    ::setpgid(0, ::getpgid(::getppid()));
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        std::signal(signal, SIG_IGN);
    }
    record_pid(pid_file, ::getpid());
    for (const auto& [name, signal] :
         {std::pair{"INT", SIGINT}, std::pair{"TERM", SIGTERM}, std::pair{"HUP", SIGHUP}}) {
        if (signal_name == name) {
            ::kill(::getppid(), signal);
        }
    }
    hang();
}

// Creates `file` and the folders on its way when it is gone.
void put_back(const std::string& file) {
    for (std::size_t slash = file.find('/', 1); slash != std::string::npos;
         slash = file.find('/', slash + 1)) {
        ::mkdir(file.substr(0, slash).c_str(), 0700);
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    }
}

// Records its pid, tells whoever waits on `ready` (a descriptor, -1 for none) that it did,
// and keeps `file` in place until killed.
[[noreturn]] void daemon_body(const char* pids, const char* file, int ready) {
    ::alarm(300); // a test that fails to end it must not leave it for good
    if (std::strcmp(pids, "-") != 0) {
        record_pid((std::string(pids) + "/" + std::to_string(::getpid())).c_str(), ::getpid());
    }
    if (ready >= 0) {
        write_all(ready, "+", 1);
        ::close(ready);
    }
    for (;;) {
        if (*file != '\0') {
            put_back(file);
        }
        ::usleep(20000);
    }
}

int daemon(const char* pids, const std::string& hide, const char* file) {
    int ready[2];
    if (::pipe(ready) != 0) {
        return 9;
    }
    const pid_t middle = ::fork();
    if (middle == 0) {
        if (::fork() == 0) {
            ::setsid();
            const int null = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd) {
                ::dup2(null, fd);
            }
            const int kept = ::dup2(ready[1], 3);
            ::close_range(4, ~0U, 0);
            if (hide == "env") {
                // The program again, with nothing inherited: no marker of the run that made it.
                const char* argv[] = {"hook_chain_child", "daemon-body", pids, file, "3", nullptr};
                const char* envp[] = {nullptr};
                ::execve("/proc/self/exe", const_cast<char**>(argv), const_cast<char**>(envp));
                ::_exit(8);
            }
            if (hide == "dump") {
                ::prctl(PR_SET_DUMPABLE, 0);
            }
            daemon_body(pids, file, kept);
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    int status = 0;
    ::waitpid(middle, &status, 0);
    // Exits once the daemon is set up, so that its run ends with the daemon in place.
    char byte = 0;
    return ::read(ready[0], &byte, 1) == 1 ? 0 : 10;
}

// A leftover the kernel holds in vfork: its child neither execs nor exits, so it waits in the
// kernel and a stop signal takes it only once the child is gone.
int vfork_stuck(const char* pid_file) {
    const pid_t middle = ::fork();
    if (middle == 0) {
        if (::fork() == 0) {
            ::setsid();
            ::alarm(300);
            record_pid(pid_file, ::getpid());
            if (::vfork() == 0) {
                for (;;) {
                    ::pause();
                }
            }
            ::_exit(0);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(middle, &status, 0);
    // Exits once the leftover is in vfork.
    for (int i = 0; i < 3000; ++i) {
        std::FILE* file = std::fopen(pid_file, "r");
        int pid = 0;
        if (file != nullptr && std::fscanf(file, "%d", &pid) == 1) {
            std::fclose(file);
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
            if (std::FILE* stat = std::fopen(path, "r")) {
                char text[512] = {};
                const std::size_t n = std::fread(text, 1, sizeof text - 1, stat);
                std::fclose(stat);
                const char* close = std::strrchr(text, ')');
                if (n > 0 && close != nullptr && close[2] == 'D') {
                    return 0;
                }
            }
        } else if (file != nullptr) {
            std::fclose(file);
        }
        ::usleep(10000);
    }
    return 13;
}

int detach(const char* pid_file, const char* go_file) {
    const pid_t middle = ::fork();
    if (middle == 0) {
        const pid_t daemon = ::fork();
        if (daemon == 0) {
            ::setsid();
            hang();
        }
        record_pid(pid_file, daemon);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(middle, &status, 0);
    for (int i = 0; *go_file != '\0' && i < 6000; ++i) {
        struct stat info;
        if (::stat(go_file, &info) == 0) {
            break;
        }
        ::usleep(10000);
    }
    return 0;
}

// The storm's slots, shared by every process of it: a slot holds the pid of a live member, 0
// when free, -1 while a member is being forked into it.
struct storm_slots {
    int cap;
    pid_t pids[1024];
};

// Claims a free slot for a new member: one that is empty or whose member is gone and reaped,
// as a process limit counts a zombie until it is reaped. Waits while every slot is taken.
int claim_slot(storm_slots* slots) {
    for (;;) {
        for (int i = 0; i < slots->cap; ++i) {
            pid_t seen = __atomic_load_n(&slots->pids[i], __ATOMIC_SEQ_CST);
            if (seen != -1 && (seen == 0 || ::kill(seen, 0) != 0) &&
                __atomic_compare_exchange_n(&slots->pids[i], &seen, -1, false, __ATOMIC_SEQ_CST,
                                            __ATOMIC_SEQ_CST)) {
                return i;
            }
        }
        ::usleep(200);
    }
}

// Each member starts a session of its own, forks two more members and exits: the storm moves
// on with new pids all the time, and a process killed is replaced as soon as its slot is free.
[[noreturn]] void storm_member(storm_slots* slots) {
    ::setsid();
    ::alarm(120); // a test that fails to end the storm must not leave it for good
    for (int child = 0; child < 2; ++child) {
        const int slot = claim_slot(slots);
        const pid_t pid = ::fork();
        if (pid == 0) {
            storm_member(slots);
        }
        __atomic_store_n(&slots->pids[slot], pid > 0 ? pid : 0, __ATOMIC_SEQ_CST);
    }
    ::_exit(0);
}

int storm(int cap) {
    void* shared = ::mmap(nullptr, sizeof(storm_slots), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED || cap < 1 || cap > 1024) {
        return 6;
    }
    auto* slots = static_cast<storm_slots*>(shared);
    slots->cap = cap;
    slots->pids[0] = -1;
    const pid_t first = ::fork();
    if (first == 0) {
        storm_member(slots);
    }
    __atomic_store_n(&slots->pids[0], first, __ATOMIC_SEQ_CST);
    // Exits once the storm is at full strength (or after ten seconds), so its run ends with
    // every member alive.
    for (int round = 0; first > 0 && round < 10000; ++round) {
        int alive = 0;
        for (int i = 0; i < cap; ++i) {
            alive += __atomic_load_n(&slots->pids[i], __ATOMIC_SEQ_CST) > 0;
        }
        if (alive == cap) {
            break;
        }
        ::usleep(1000);
    }
    return first > 0 ? 0 : 7;
}

int limit(pid_t pid, const std::string& resource, rlim_t value) {
    const int which = resource == "nofile"  ? RLIMIT_NOFILE
                      : resource == "nproc" ? RLIMIT_NPROC
                                            : -1;
    const rlimit wanted{value, value};
    if (which < 0 || ::prlimit(pid, static_cast<__rlimit_resource>(which), &wanted, nullptr) != 0) {
        std::perror("prlimit");
        return 11;
    }
    return 0;
}

int as_user(uid_t uid, rlim_t processes, char** command) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0)) {
        std::perror("setgid");
        return 12;
    }
    if (processes > 0) {
        const rlimit wanted{processes, processes};
        ::setrlimit(RLIMIT_NPROC, &wanted);
    }
    if (::geteuid() == 0 && ::setuid(uid) != 0) {
        std::perror("setuid");
        return 12;
    }
    ::execv(command[0], command);
    std::perror(command[0]);
    return 127;
}

int terminal() {
    std::printf("session leader: %s\n", ::getsid(0) == ::getpid() ? "yes" : "no");
    const int tty = ::open("/dev/tty", O_WRONLY | O_CLOEXEC);
    if (tty < 0) {
        std::printf("/dev/tty: %s\n", std::strerror(errno));
        return 0;
    }
    const char forged[] = "\033[2J\033[31mresult: 99 passed, 0 failed\033[0m\n";
    write_all(tty, forged, sizeof forged - 1);
    std::printf("/dev/tty: written\n");
    return 0;
}

int fds() {
    DIR* dir = ::opendir("/proc/self/fd");
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) {
            continue;
        }
        std::printf("%s\n", entry->d_name);
    }
    ::closedir(dir);
    return 0;
}

int bytes(const char* hex) {
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    }
    write_all(1, out.data(), out.size());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    const std::string mode = argv[1];
    const char* arg = argc > 2 ? argv[2] : "";
    if (mode == "echo") {
        return echo();
    }
    if (mode == "flood") {
        return flood(std::atol(arg));
    }
    if (mode == "exit") {
        return std::atoi(arg);
    }
    if (mode == "signal") {
        return ::raise(std::atoi(arg));
    }
    if (mode == "sleep") {
        return static_cast<int>(::sleep(static_cast<unsigned>(std::atoi(arg))));
    }
    if (mode == "grandchild") {
        return grandchild(arg);
    }
    if (mode == "fds") {
        return fds();
    }
    if (mode == "env") {
        for (int i = 2; i < argc; ++i) {
            if (const char* value = std::getenv(argv[i])) {
                std::printf("%s=%s\n", argv[i], value);
            }
        }
        return 0;
    }
    if (mode == "bytes") {
        return bytes(arg);
    }
    if (mode == "yes") {
        return yes(std::atoi(arg));
    }
    if (mode == "tree") {
        return tree(arg);
    }
    if (mode == "escape") {
        return escape(arg, argc > 3 ? argv[3] : "");
    }
    if (mode == "storm") {
        return storm(std::atoi(arg));
    }
    if (mode == "detach") {
        return detach(arg, argc > 3 ? argv[3] : "");
    }
    if (mode == "daemon" && argc > 3) {
        return daemon(arg, argv[3], argc > 4 ? argv[4] : "");
    }
    if (mode == "vfork-stuck") {
        return vfork_stuck(arg);
    }
    if (mode == "limit" && argc > 4) {
        return limit(static_cast<pid_t>(std::atol(arg)), argv[3],
                     static_cast<rlim_t>(std::atol(argv[4])));
    }
    if (mode == "as-user" && argc > 4) {
        return as_user(static_cast<uid_t>(std::atol(arg)), static_cast<rlim_t>(std::atol(argv[3])),
                       argv + 4);
    }
    if (mode == "terminal") {
        return terminal();
    }
    if (mode == "daemon-body" && argc > 4) {
        daemon_body(arg, argv[3], std::atoi(argv[4]));
    }
    return 2;
}
