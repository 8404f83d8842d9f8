// The directories of the spool tree, as the walk sees them.
//
// directory_posix.cpp and directory_win32.cpp each implement all of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// An open directory of the spool. It stays open while its entries and the
// files in it are handled; files and subdirectories are reached relative to
// it, never by resolving a whole path again.
class Directory {
public:
    struct State;
    Directory();
    ~Directory();
    Directory(Directory&&) noexcept;
    Directory& operator=(Directory&&) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    explicit operator bool() const;
    State& state() const { return *state_; }

private:
    std::unique_ptr<State> state_;
};

enum class EntryKind { File, Directory, Other };

struct DirectoryEntry {
    std::string name;  // on Windows the UTF-16 name as UTF-8 (an unpaired surrogate as its own three bytes)
    EntryKind kind;  // Other: links, reparse points, pipes, sockets, devices
};

// The prefix of every temporary name the corrector creates.
inline constexpr std::string_view kTemporaryPrefix = ".qelm-corrector-";

// Opens the walk root (links followed: the root is the administrator's
// setting). Returns an unopened Directory when it cannot be opened.
Directory OpenDirectory(const std::string& path);

// Opens the subdirectory `name` of `parent` without following a link.
// Returns an unopened Directory when it cannot be opened.
Directory OpenSubdirectory(const Directory& parent, const std::string& name);

// Reads the next part of the listing of `directory` into `entries`, which it clears first: the entries that follow those of the previous call, a bounded number of them. Returns false, with `entries` empty, once the listing has ended.
bool ListDirectoryPart(const Directory& directory, std::vector<DirectoryEntry>& entries);

// Which directory an open directory is: its device and inode (or what the
// platform has for them), the same wherever it has been moved.
struct DirectoryKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const DirectoryKey&) const = default;
};

// A hash of DirectoryKey, for sets of directories met.
struct DirectoryKeyHash {
    std::size_t operator()(const DirectoryKey& key) const noexcept {
        return static_cast<std::size_t>((key.inode * 0x9E3779B97F4A7C15u) ^ key.device);
    }
};

// The key of `directory`. False when the platform cannot tell (the
// directory then counts as one not met before).
bool IdentifyDirectory(const Directory& directory, DirectoryKey& key);

// How many directories the walk may hold open at once, leaving room for the
// files it handles; a directory deeper than that is left out.
std::size_t MaxOpenDirectories();

// Makes the renames done in the directory durable (no-op where not needed).
void SyncDirectory(const Directory& directory);

// Removes `name`, a temporary file left behind by a corrector run that was
// killed, when it is a regular file that has not changed for `age_seconds`:
// younger files may belong to a run still active beside this one. Failures
// are ignored.
void RemoveStaleTemporary(const Directory& directory, const std::string& name, long age_seconds);

}  // namespace platform
