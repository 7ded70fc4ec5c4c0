/*
 * Reduces a failing history step by step: it edits a copy, asks `fails` about it, and keeps the
 * copy only when it still fails. Passes that remove operations and lower agent indices repeat
 * until one changes nothing, since either edit can make the other possible. The texts are
 * simplified once, after those passes. Every call of `fails` goes through one counter, so all
 * phases share the budget, and the result is the best history reached when it runs out.
 */
#include "shrink.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace hook_chain::history {

history shrink(history h, const std::function<bool(const history&)>& fails, std::size_t budget,
               std::chrono::steady_clock::time_point stop) {
    std::size_t calls = 0;
    auto try_candidate = [&](const history& candidate) {
        if (calls >= budget) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= stop) {
            // Past the deadline, the budget drops to the calls already spent, so every loop
            // condition ends the search. The false returned keeps `h` as it is.
            budget = calls;
            return false;
        }
        ++calls;
        return fails(candidate);
    };
    // Remove chunks of operations, halving the chunk until single operations; then point
    // operations at agents registered earlier, which may free registrations to remove.
    for (bool changed = true; changed && calls < budget;) {
        changed = false;
        // For 10 operations the chunks are 5, 2 and 1. The floor of 1 matters for an empty
        // history, as a chunk of 0 would never reach the break.
        for (std::size_t chunk = std::max<std::size_t>(h.ops.size() / 2, 1);; chunk /= 2) {
            for (std::size_t start = 0; start < h.ops.size() && calls < budget;) {
                history candidate = h;
                const auto first = candidate.ops.begin() + static_cast<std::ptrdiff_t>(start);
                candidate.ops.erase(first, first + static_cast<std::ptrdiff_t>(
                                                       std::min(chunk, h.ops.size() - start)));
                if (try_candidate(candidate)) {
                    // `start` stays put, because the operations after the removed chunk have moved
                    // into its place.
                    h = std::move(candidate);
                    changed = true;
                } else {
                    start += chunk;
                }
            }
            if (chunk == 1) {
                break;
            }
        }
        for (std::size_t i = 0; i < h.ops.size() && calls < budget; ++i) {
            for (unsigned operation::*index : {&operation::agent, &operation::other}) {
                // Lowest index first, so the first success is the smallest that works and the rest
                // need no call.
                for (unsigned lower = 0; lower < h.ops[i].*index && calls < budget; ++lower) {
                    history candidate = h;
                    candidate.ops[i].*index = lower;
                    if (try_candidate(candidate)) {
                        h = std::move(candidate);
                        changed = true;
                        break;
                    }
                }
            }
        }
    }
    // Plain texts where the failure does not need hostile ones.
    for (std::size_t i = 0; i < h.ops.size() && calls < budget; ++i) {
        operation& op = h.ops[i];
        if (op.kind != op_kind::deliver && op.kind != op_kind::drop_inbox) {
            continue;
        }
        const std::string plain_body = "body " + std::to_string(i + 1);
        const std::string plain_sender = "sender-" + std::to_string(i + 1);
        // Both texts plain first, then only the body, then only the sender.
        for (const auto& [sender, body] :
             {std::pair{plain_sender, plain_body}, std::pair{op.sender, plain_body},
              std::pair{plain_sender, op.body}}) {
            if (sender == op.sender && body == op.body) {
                continue;
            }
            history candidate = h;
            candidate.ops[i].sender = sender;
            candidate.ops[i].body = body;
            if (try_candidate(candidate)) {
                // `op` refers into the operations just replaced, so the loop must be left before
                // it is used again.
                h = std::move(candidate);
                break;
            }
        }
    }
    return h;
}

} // namespace hook_chain::history
