// What can be known of a letter, its folder and the processes around it
// without changing anything: no open for writing, no lock, no lease.
//
// peek_posix.cpp and peek_win32.cpp each implement all of it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "platform/directory.h"

namespace platform {

// What a name in the spool leads to now (a link itself, never its target).
enum class NameKind { File, Link, Fifo, Device, Socket, Directory, Gone };

// A letter as its folder entry shows it.
struct LetterStatus {
    NameKind kind = NameKind::Gone;
    std::uint64_t size = 0;
    std::uint64_t device = 0;  // with `inode`, which file it is (volume and file index on Windows)
    std::uint64_t inode = 0;
    std::int64_t modified = 0;  // nanoseconds, to tell a change
    std::int64_t changed = 0;
    bool readOnly = false;      // its permissions let nobody write it (the read-only attribute on Windows)
    bool unchangeable = false;  // append-only or immutable, the letter or its folder
};

// Looks at `name` in `directory` without opening it and without following
// a link. Raises nothing: what cannot be looked at is Gone.
LetterStatus InspectLetter(const Directory& directory, const std::string& name);

// Files that other processes hold open, lease or lock, as one look at the
// system finds them. Each file is its (device, inode).
struct OpenFiles {
    using Key = std::pair<std::uint64_t, std::uint64_t>;
    std::set<Key> open;
    std::set<Key> leased;
    std::set<Key> locked;   // flock, as a corrector run takes it
    bool visible = false;   // the system tells which files processes hold
    bool complete = false;  // every process could be looked at
};

// One look at the leases and locks that processes other than this one hold
// (cheap). Where the system does not tell (Windows), `visible` is false and
// the sets stay empty.
OpenFiles LookAtLocks();

// Adds the files that every process but this one holds open now (a look
// at each of their descriptors, which costs more).
void LookAtOpenFiles(OpenFiles& files);

// The path of an open directory below the walk root `root`, relative to it,
// its names joined by "/"; "" for the root itself. The absolute path when it
// cannot be told relative to the root (moved meanwhile).
std::string RelativeDirectory(const Directory& directory, const std::string& root);

}  // namespace platform
