// Failures of the machine rather than of the tool: a case that cannot make its sandbox or start
// a process because the system is out of something (no temporary directory, no descriptors, no
// memory) throws `setup_error`, and the runner reports it as an error, not as a failed case.
#pragma once

#include <system_error>

namespace hook_chain {

class setup_error : public std::system_error {
public:
    using std::system_error::system_error;
};

} // namespace hook_chain
