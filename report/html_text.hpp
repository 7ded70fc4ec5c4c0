// Bytes of any origin (a tool's output, a path, a message) as HTML text that shows exactly what
// was there and can neither add markup nor hide or reorder what follows it. Nothing here throws
// but std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

namespace hook_chain::report {

// `bytes` escaped for HTML element content and quoted attribute values alike: `&`, `<`, `>`,
// `"` and `'` as character references; every byte that is not part of valid UTF-8, and every
// control or invisible character a reader could not see or that would reorder the line
// (tab and line feed excepted), as the text \xNN, byte by byte.
std::string html_text(std::string_view bytes);

} // namespace hook_chain::report
