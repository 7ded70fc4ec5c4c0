// The spool rows a hook-check printed but could not mark delivered, because another process held
// the spool longer than a hook may wait: `<perch>/.vesk-handed-over`. Later checks leave these
// rows out of what they hand over and mark them when the spool lets them, so a message is never
// printed twice without a kill. The ledger names the spool it was written for (device and
// inode): one for another file is void. Reading never throws; writing throws std::system_error.
#pragma once

#include "files.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace vesk {

inline constexpr std::string_view ledger_name = ".vesk-handed-over";

class handover_ledger {
public:
    // The perch's ledger for the spool whose status is `spool`; empty when there is none.
    static handover_ledger read(const directory& perch, const struct stat& spool);

    // The row ids, sorted.
    const std::vector<std::int64_t>& ids() const noexcept { return ids_; }
    bool empty() const noexcept { return ids_.empty(); }

    // Records `more` ids on disk beside the ones read.
    void add(const directory& perch, const struct stat& spool, std::span<const std::int64_t> more);
    // Removes the ledger: every id in it is marked delivered now. False when that failed.
    bool clear(const directory& perch) noexcept;

private:
    std::vector<std::int64_t> ids_;
};

} // namespace vesk
