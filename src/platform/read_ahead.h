// Reading ahead of the walk.
//
// On a spool that is not in the system's file cache, a run that reads one
// letter at a time waits for the disk once per letter, while the disk could
// serve many requests at once. Read ahead walks the tree a little ahead of
// the walk, in the same order, and asks the system to bring the listings,
// inodes and contents of the letters to come into its file cache, so that
// the walk finds them there. It changes nothing that the walk does: the walk
// still lists, opens, reads, locks and replaces every letter itself, one at
// a time, and a failure ends the run as before; read ahead only reads.
//
// What it may do is narrow: it opens regular files only (never through a
// link, never a FIFO or a device, never waiting), holds the data in the file
// cache rather than in the process, stays a bounded distance ahead (letters
// and bytes), and holds no descriptor of a letter once the walk has reached
// it, so that the lease taken before a replacement is never refused because
// of the run itself.
//
// read_ahead_posix.cpp and read_ahead_win32.cpp each implement all of it; on
// Windows, and where the build turns it off, read ahead never starts and
// every call below does nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/directory.h"

namespace platform {

// Read ahead of one walk. Stops when destroyed: every descriptor it held is
// closed and its helpers have ended before the destructor returns.
class ReadAhead {
public:
    struct State;
    ReadAhead();
    explicit ReadAhead(std::unique_ptr<State> state);
    ~ReadAhead();
    ReadAhead(ReadAhead&&) noexcept;
    ReadAhead& operator=(ReadAhead&&) noexcept;
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // True while it runs.
    explicit operator bool() const;
    State& state() const { return *state_; }

private:
    std::unique_ptr<State> state_;
};

// Starts reading ahead of a walk of the tree below `root`, which the walk
// has open. Returns one that does not run where read ahead is not available
// (turned off in the build, no threads, too few descriptors to spare).
ReadAhead StartReadAhead(const Directory& root);

// Called by the walk just before it hands `name` in `directory` on. Returns
// once read ahead holds no descriptor of that file; until the next call it
// opens none. Raises nothing but a failure of memory.
void ReachFile(ReadAhead& ahead, const Directory& directory, const std::string& name);

// How many descriptors read ahead may hold at once (0 when it does not
// run). The walk takes them back, with StopReadAhead, before it goes so
// deep that it would need them.
std::size_t ReadAheadDescriptors(const ReadAhead& ahead);

// Stops read ahead now, as its destructor does.
void StopReadAhead(ReadAhead& ahead);

// What read ahead does with one file: when `name` in `directory` is a
// regular file (links not followed), asks the system to bring its first
// `maxBytes` into the file cache, without waiting for them, and closes it
// again. Anything else is neither opened nor waited for. Returns the number
// of bytes asked for (0 when nothing was done).
std::size_t PrefetchFile(const Directory& directory, const std::string& name, std::size_t maxBytes);

}  // namespace platform
