/*
 * Stores session names in a text file: a header line with a fingerprint in hexadecimal, then one
 * name a line. Reading answers a file without a sound header line with an empty list and
 * fingerprint 0. Remembering starts from what reading returns, drops names kept for another
 * fingerprint, adds the new one and rewrites the whole file.
 */
#include "unknown_sessions.hpp"

#include "files.hpp"

#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

namespace vesk {
namespace {

constexpr std::size_t unknown_limit = 256 * 1024;
constexpr std::size_t max_unknown_sessions = 512;
// The first line: this word and the fingerprint in hexadecimal.
constexpr std::string_view header = "vesk-unknown-sessions ";

} // namespace

unknown_sessions read_unknown_sessions(const std::filesystem::path& file) {
    unknown_sessions list;
    std::optional<std::string> text;
    try {
        text = read_file(file, unknown_limit);
    } catch (const std::system_error&) {
        return list; // rewritten by the next miss
    }
    if (!text || !text->starts_with(header)) {
        return list;
    }
    std::string_view rest = *text;
    rest.remove_prefix(header.size());
    const auto end = rest.find('\n');
    const auto number = rest.substr(0, end);
    const auto [next, ec] =
        std::from_chars(number.data(), number.data() + number.size(), list.fingerprint, 16);
    // from_chars stops at the first character that is no digit, so `12x` would pass as 0x12 but
    // for the check of `next`. A fresh value is returned because `list` may already hold that
    // number.
    if (ec != std::errc() || next != number.data() + number.size() || end == rest.npos) {
        return {};
    }
    rest.remove_prefix(end + 1);
    while (!rest.empty()) {
        const auto line_end = rest.find('\n');
        const auto line = rest.substr(0, line_end);
        if (!line.empty()) {
            list.sessions.emplace(line);
        }
        // npos + 1 wraps to 0, so without this case a last line lacking its newline would be read
        // for ever.
        rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);
    }
    return list;
}

void remember_unknown_session(const std::filesystem::path& file, std::uint64_t fingerprint,
                              std::string_view session) {
    auto list = read_unknown_sessions(file);
    // The size is tested before the insertion: a list reaches 512 names, and the next call leaves
    // one.
    if (list.fingerprint != fingerprint || list.sessions.size() >= max_unknown_sessions) {
        list.sessions.clear();
    }
    list.sessions.emplace(session);
    // 64 bits take at most 16 hexadecimal digits, so to_chars cannot run out of room.
    char digits[17];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, fingerprint, 16);
    std::string text(header);
    text.append(digits, end);
    text += '\n';
    for (const auto& s : list.sessions) {
        text += s;
        text += '\n';
    }
    replace_file(file, text);
}

} // namespace vesk
