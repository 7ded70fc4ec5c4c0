// Writing a report file (the JUnit report) safely: a stream of the process through its own
// descriptor, a FIFO or a device in place, a regular file through a temporary file and a
// rename so that a reader never sees half a report. Throws std::system_error naming the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hook_chain {

// The descriptor a path names when it is one of the process's own streams (/dev/stdout,
// /dev/fd/1, ...); nothing for any other path.
std::optional<int> own_stream(std::string_view file);

// Writes `text` where `file` points; a symbolic link writes its target.
void write_report_file(const std::string& file, std::string_view text);

// Why a report could not be written to `file`, or nothing when it can: checked before any case
// runs, so that a long run does not end in a report that has nowhere to go. Nothing is opened
// that could block (a FIFO without a reader). Throws nothing but std::bad_alloc.
std::string report_destination_problem(const std::string& file);

} // namespace hook_chain
