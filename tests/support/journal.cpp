#include "journal.hpp"

namespace hook_chain {
namespace {

thread_local case_journal* current_ = nullptr;

} // namespace

case_journal* current_journal() noexcept {
    return current_;
}

journal_scope::journal_scope(case_journal& journal) noexcept : previous_(current_) {
    current_ = &journal;
}
journal_scope::~journal_scope() {
    current_ = previous_;
}

} // namespace hook_chain
