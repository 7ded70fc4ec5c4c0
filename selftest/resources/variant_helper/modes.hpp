// The modes of the variant helper, each a main of its own: `args` are the words after the
// mode's name. Each returns the exit status; what it cannot do throws.
#pragma once

#include <string>
#include <vector>

namespace variant {

using arguments = std::vector<std::string>;

// filter MODE: rewrites vesk's hook-check output (stdin) into one variant's form (stdout).
int filter_main(const arguments& args);

// history KIND VESK-ARGS...: the real vesk held to the contract's output, or one fault of it.
int history_main(const arguments& args);

// paging PAGE VESK-ARGS...: a correct vesk whose hook-check hands over PAGE messages at most.
int paging_main(const arguments& args);

// The small steps of the shell variants: registry, spool and inbox edits, payload rewrites.
int first_agent_session_main(const arguments& args);
int event_as_prompt_main(const arguments& args);
int inbox_reverse_main(const arguments& args);
int inbox_near_msg_main(const arguments& args);
int registry_intact_main(const arguments& args);
int spool_sql_main(const arguments& args);
int spool_insert_main(const arguments& args);
int spool_lock_wait_main(const arguments& args);

// payload-or-empty LIMIT: the payload on stdin as a hand-made tool reads it: its first LIMIT
// bytes (all for 0) through a strict parser, written out as they were, or "{}" when they do not
// parse as one JSON value.
int payload_or_empty_main(const arguments& args);

// output-broken: exits 0 when standard output cannot reach a reader (output_is_broken), else 1.
int output_broken_main(const arguments& args);

} // namespace variant
