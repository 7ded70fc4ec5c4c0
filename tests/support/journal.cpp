#include "journal.hpp"

namespace hook_chain {
namespace {

thread_local CaseJournal* current_ = nullptr;

} // namespace

CaseJournal* current_journal() noexcept {
    return current_;
}

JournalScope::JournalScope(CaseJournal& journal) noexcept : previous_(current_) {
    current_ = &journal;
}
JournalScope::~JournalScope() {
    current_ = previous_;
}

} // namespace hook_chain
