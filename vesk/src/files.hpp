// Thin file-system operations the commands need: directories opened without following a link,
// markers, bounded reads of regular files only, atomic replacement and advisory locks. Every OS
// failure is thrown as std::system_error carrying errno and a lower-case message that names the
// file ("cannot create /x/.idle-ready").
#pragma once

#include "fd.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>

namespace vesk {

// A directory opened once, so that the files below it are reached relative to it and a link
// swapped in for it later changes nothing. Closed on destruction.
class directory {
public:
    // Opens `dir`; with `follow` false a symbolic link in its place is refused (ELOOP).
    directory(const std::filesystem::path& dir, bool follow);
    // Opens the entry `name` of `parent`, refusing a symbolic link.
    directory(const directory& parent, std::string_view name);
    directory(const directory&) = delete;
    directory& operator=(const directory&) = delete;
    ~directory() noexcept = default;

    int fd() const noexcept { return fd_.get(); }
    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // Calls `visit(name, d_type)` for every entry but "." and "..", in the order the file
    // system returns them; a failed listing throws std::system_error.
    void
    each_entry(const std::function<void(std::string_view name, unsigned char type)>& visit) const;

private:
    std::filesystem::path path_;
    fd_guard fd_;
    // A listing leaves the descriptor's position at the end; the next one starts it afresh.
    mutable bool listed_ = false;
};

// Opens the regular file `name` below `dir` (AT_FDCWD for a path) for reading, without blocking
// and without following a link in its place; returns -1 when it does not exist. Anything that is
// not a regular file (a FIFO, a device, a directory, a link) is refused with std::system_error,
// so a hook never waits on a file nobody writes. `st` receives its status. An empty guard when
// it does not exist.
fd_guard open_regular(int dir, const char* name, std::string_view shown, struct stat& st);

// Opens `relative` (below `dir`) as open_regular does, refusing a symbolic link in any of its
// components: neither a linked perch nor a FIFO may lead a lookup out of the agents directory or
// stall it. An empty guard when it (or a directory on its way) does not exist.
fd_guard open_without_links(int dir, const std::string& relative, std::string_view shown,
                            struct stat& st);

// Reads what open_without_links opens, at most `limit` bytes; std::nullopt when it does not exist.
std::optional<std::string> read_without_links(int dir, const std::string& relative,
                                              std::string_view shown, std::size_t limit);

// Reads an open regular file of `size` bytes (its fstat) to its end; a file larger than `limit`
// throws std::system_error (EFBIG).
std::string read_open_file(int fd, std::size_t size, std::size_t limit, std::string_view shown);

// Reads a whole regular file of at most `limit` bytes below `dir`, as open_regular opens it;
// std::nullopt when the file does not exist.
std::optional<std::string> read_file_at(const directory& dir, std::string_view name,
                                        std::size_t limit);

// What the tool creates in a directory belongs to the directory's owner: run by root for
// another user (a delivery by a service, say), it would otherwise leave files that user can
// neither write nor replace. Gives the open file `fd` to that owner when the tool runs as root;
// does nothing otherwise.
void give_to_owner(const directory& dir, int fd, std::string_view shown);

// Marker operations relative to an open directory; a link is never followed.
void create_marker_at(const directory& dir, std::string_view name);
bool remove_marker_at(const directory& dir, std::string_view name);

// Creates the directory `name` below `dir` (given to dir's owner, as above) unless it exists;
// a link in its place is not followed. Returns whether it had to be created.
bool make_directory_at(const directory& dir, std::string_view name);

// Appends `text` to the file `name` below `dir` (created when missing, given to dir's owner)
// and waits until it is on disk.
void append_durably_at(const directory& dir, std::string_view name, std::string_view text);

// Renames the entry `from` of `dir` to `to` in the same directory; false when `from` is gone.
bool rename_at(const directory& dir, std::string_view from, std::string_view to);

// Moves the entry `from` of `from_dir` to `to` in `to_dir` (on the same file system), never
// over an existing `to`; false when `from` is gone or `to` exists (the caller keeps `from` where
// it is).
bool move_noreplace(const directory& from_dir, std::string_view from, const directory& to_dir,
                    std::string_view to);

// The same within one directory.
bool rename_noreplace_at(const directory& dir, std::string_view from, std::string_view to);

// Whether `name` below `dir` is a regular file (links not followed).
bool regular_file_at(const directory& dir, std::string_view name);

// Creates an empty marker file, leaving an existing one as it is. Refuses to follow a symlink,
// so a planted link cannot make the tool write outside its data home.
void create_marker(const std::filesystem::path& file);

// Removes a marker; returns whether it was there.
bool remove_marker(const std::filesystem::path& file);

// Whether a path exists (links followed); errors other than "not there" are thrown.
bool path_exists(const std::filesystem::path& path);

// Reads a whole regular file of at most `limit` bytes, opened as open_regular opens it (a link in
// the last component is refused); std::nullopt when the file does not exist.
std::optional<std::string> read_file(const std::filesystem::path& file, std::size_t limit);

// Reads a descriptor to its end, keeping at most `limit` bytes, and waits on one left
// non-blocking. Sets `truncated` when more was available. A closed descriptor reads as empty
// unless `closed_is_error`.
std::string read_fd(int fd, std::size_t limit, bool& truncated, bool closed_is_error = false);

// Replaces a file's content through a temporary file in the same directory and a rename, so a
// concurrent reader sees either the old or the new content, never a part. The temporary file is
// named `<file>.vesk-tmp.<pid>.XXXXXX` (temp_infix) and given to the owner of its directory when
// the tool runs as root. `before_close`, when given, runs on the new file's descriptor after the
// rename (to stamp its times).
inline constexpr std::string_view temp_infix = ".vesk-tmp.";

void replace_file(const std::filesystem::path& file, std::string_view content,
                  void (*before_close)(int fd, void* context) = nullptr, void* context = nullptr);

// An exclusive advisory lock (flock) on a directory, held until destruction. Locking the directory
// itself writes no file, and the kernel drops the lock when its process dies, so a killed holder
// never leaves it behind.
class directory_lock {
public:
    // Opens the directory; throws std::system_error when it cannot.
    explicit directory_lock(const std::filesystem::path& dir);
    // Locks an open directory (through its own descriptor for it).
    explicit directory_lock(const directory& dir);
    directory_lock(const directory_lock&) = delete;
    directory_lock& operator=(const directory_lock&) = delete;
    ~directory_lock() noexcept;

    // Waits up to `timeout` for the lock; false when someone else kept it that long. A file
    // system that cannot lock at all throws std::system_error.
    bool try_lock_for(std::chrono::milliseconds timeout);

private:
    std::filesystem::path dir_;
    fd_guard fd_;
};

} // namespace vesk
