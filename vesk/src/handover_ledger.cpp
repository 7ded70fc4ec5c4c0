/*
 * Keeps row ids as text: a header line built from the spool's device and inode, then one decimal
 * id per line. read parses the file into ids_, add merges new ids into that list and rewrites the
 * whole file, and clear unlinks it. add knows only the ids in ids_, so on an object that did not
 * come from read it replaces whatever the disk holds.
 */
#include "handover_ledger.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace vesk {
namespace {

constexpr std::size_t ledger_limit = 4 * 1024 * 1024;

std::string header_of(const struct stat& spool) {
    return "vesk-handed-over " + std::to_string(spool.st_dev) + "." + std::to_string(spool.st_ino) +
           "\n";
}

} // namespace

handover_ledger handover_ledger::read(const directory& perch, const struct stat& spool) {
    handover_ledger ledger;
    std::optional<std::string> text;
    try {
        text = read_file_at(perch, ledger_name, ledger_limit);
    } catch (const std::system_error&) {
        return ledger;
    }
    const std::string header = header_of(spool);
    // The header ends in a newline, so inode 12 does not match a ledger written for inode 123.
    if (!text || !text->starts_with(header)) {
        return ledger;
    }
    const char* p = text->data() + header.size();
    const char* const end = text->data() + text->size();
    while (p < end) {
        std::int64_t id = 0;
        const auto [next, ec] = std::from_chars(p, end, id);
        // The newline must be there: 12345 cut short to 123 would otherwise parse as a different
        // id.
        if (ec != std::errc() || next == end || *next != '\n') {
            break; // a line cut short by a writer that died: the ids before it stand
        }
        ledger.ids_.push_back(id);
        p = next + 1;
    }
    std::sort(ledger.ids_.begin(), ledger.ids_.end());
    ledger.ids_.erase(std::unique(ledger.ids_.begin(), ledger.ids_.end()), ledger.ids_.end());
    return ledger;
}

void handover_ledger::add(const directory& perch, const struct stat& spool,
                          std::span<const std::int64_t> more) {
    // Merging into a copy leaves ids_ as it was when replace_file throws.
    std::vector<std::int64_t> all = ids_;
    all.insert(all.end(), more.begin(), more.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    std::string text = header_of(spool);
    for (const auto id : all) {
        text += std::to_string(id);
        text += '\n';
    }
    replace_file(perch / ledger_name, text);
    ids_ = std::move(all);
}

bool handover_ledger::clear(const directory& perch) noexcept {
    // With no ids the disk is left alone, so a ledger written for another spool stays until add
    // replaces it.
    if (ids_.empty()) {
        return true;
    }
    if (::unlinkat(perch.fd(), std::string(ledger_name).c_str(), 0) != 0 && errno != ENOENT) {
        return false;
    }
    ids_.clear();
    return true;
}

} // namespace vesk
