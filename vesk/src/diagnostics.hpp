// How the core reports a problem it can step around (a broken payload, a corrupt cache) without
// giving up on the command. The caller decides where the text goes; only main writes stderr.
#pragma once

#include <functional>
#include <stdexcept>
#include <string_view>

namespace vesk {

using warn_fn = std::function<void(std::string_view message)>;

// Runs `step`, turning a failure of the system or the spool (both std::runtime_error) into a
// warning; returns whether it succeeded.
template <typename Step> bool try_step(const warn_fn& warn, Step&& step) {
    try {
        step();
        return true;
    } catch (const std::runtime_error& e) {
        warn(e.what());
    }
    return false;
}

} // namespace vesk
