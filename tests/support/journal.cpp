#include "journal.hpp"

#include "text.hpp"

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
