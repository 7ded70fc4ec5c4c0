// Stand-ins for a misbehaving vesk, for the suite's memory figures. Whatever the command:
//   bench_flood_tool   writes lines to standard output until killed, as `yes` does
//   bench_noisy_tool   writes 2 MB to standard output and exits 0, so every case that looks at
//                      the output fails with a message that quotes all of it
#include <cstddef>
#include <string>
#include <unistd.h>

int main() {
    const std::string chunk(65536, 'y');
#ifdef BENCH_FLOOD
    constexpr std::size_t total = 0; // no end
#else
    constexpr std::size_t total = 2'000'000;
#endif
    for (std::size_t written = 0; total == 0 || written < total;) {
        const std::size_t size =
            total == 0 ? chunk.size() : std::min(chunk.size(), total - written);
        const ssize_t n = ::write(STDOUT_FILENO, chunk.data(), size);
        if (n <= 0) {
            return 1;
        }
        written += static_cast<std::size_t>(n);
    }
    return 0;
}
