#include "journal.hpp"

namespace hook_chain {
namespace {

RunSettings settings_;
thread_local CaseJournal* current_ = nullptr;

} // namespace

void configure_run(const RunSettings& settings) {
    settings_ = settings;
}
const RunSettings& run_settings() {
    return settings_;
}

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
