// How the core reports a problem it can step around (a broken payload, a corrupt cache) without
// giving up on the command. The caller decides where the text goes; only main writes stderr.
#pragma once

#include <functional>
#include <string_view>

namespace vesk {

using warn_fn = std::function<void(std::string_view message)>;

} // namespace vesk
