#include "journal.hpp"

#include "text.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace hook_chain {
namespace {

// One per thread: the worker's current case. A plain pointer, because the runner owns the
// journal (in the case's outcome) and journal_scope restores the previous one.
thread_local case_journal* current_ = nullptr;

} // namespace

case_journal* current_journal() noexcept {
    return current_;
}

byte_head head_of(std::string_view bytes, std::size_t limit) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t cut = std::min(limit, bytes.size());
    // A cut inside a character moves back to its lead byte; bytes that are not UTF-8 are cut
    // where they are.
    if (cut < bytes.size() && (at(cut) & 0xC0) == 0x80) {
        for (std::size_t lead = cut; lead > 0 && cut - lead < 3; --lead) {
            if ((at(lead - 1) & 0xC0) == 0xC0) {
                cut = lead - 1;
                break;
            }
            if ((at(lead - 1) & 0xC0) != 0x80) {
                break;
            }
        }
    }
    return {std::string(bytes.substr(0, cut)), bytes.size(),
            !bytes.empty() && bytes.back() == '\n'};
}

void record_fixture(std::string line) {
    if (current_ != nullptr) {
        current_->fixture.push_back(std::move(line));
    }
}

std::string fixture_quoted(std::string_view text) {
    return nlohmann::json(utf8_lossy(text)).dump();
}

journal_scope::journal_scope(case_journal& journal) noexcept : previous_(current_) {
    current_ = &journal;
}
journal_scope::~journal_scope() {
    current_ = previous_;
}

} // namespace hook_chain
