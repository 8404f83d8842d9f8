// A spool file: reading it, and replacing it by its corrected copy so that
// nothing of the letter is ever lost.
//
// spool_file_posix.cpp and spool_file_win32.cpp each implement all of it.
// Failures are raised as EInOutError (platform/error.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/directory.h"

namespace platform {

// A spool file open for reading, with the identity it had when opened.
class SpoolFile {
public:
    struct State;
    SpoolFile();
    ~SpoolFile();
    SpoolFile(SpoolFile&&) noexcept;
    SpoolFile& operator=(SpoolFile&&) noexcept;
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    explicit operator bool() const;
    State& state() const { return *state_; }

private:
    std::unique_ptr<State> state_;
};

// Opens `name` in `directory` for reading, without following a link and
// without blocking. Returns an unopened SpoolFile when the entry is no
// regular file (a link, pipe, socket or device is left alone) or when the
// letter is to be left for the next run for what its owner can do to it
// (removed since listed, leased, its encryption key removed), or, on POSIX,
// when another corrector run holds its lock; raises the failure of any other
// open.
SpoolFile OpenSpoolFile(const Directory& directory, const std::string& name);

// OpenSpoolFile for a look that changes nothing: without the corrector's
// lock (on Windows the same open, whose share mode holds only while open).
SpoolFile OpenSpoolFileToLook(const Directory& directory, const std::string& name);

// What ReadSpoolFile delivers: `size` bytes read into the buffer or, where
// `hole` is set, `size` bytes of 0x00 that the file holds as a hole and that
// are not put in the buffer (they may be far more than the buffer holds).
struct SpoolPiece {
    std::uint64_t size = 0;
    bool hole = false;
};

// Reads the next piece of the file: up to `size` bytes at the current
// position, or the hole that begins there. Never goes beyond the size the
// file had when it was opened, so a file that grows meanwhile costs no more
// than it did then; a piece of size 0 is the end.
SpoolPiece ReadSpoolFile(SpoolFile& file, char* buffer, std::size_t size);

// Goes back to the first byte.
void RewindSpoolFile(SpoolFile& file);

// Raises result code 5 (or the failure of the check) when the file that was
// opened may not be written in place, or when its directory is append-only
// or immutable: a read-only letter is refused, never replaced, and no
// temporary file is made where it could not be removed again. Asks the open
// file, never its name again, which may lead elsewhere by now.
void CheckWritable(const Directory& directory, const std::string& name, const SpoolFile& file);

// Takes the corrector's own lock on the file without waiting, held until
// the file is closed. False when another corrector run holds it (that run is
// replacing the same letter) or, on POSIX, when the letter is busy: another
// process has it open or runs it, or holds a lease on it; or when the
// letter has other names (hard links) and this run copied it already under
// one of them. Asked once, never waited for.
bool LockSpoolFile(SpoolFile& file);

// The corrected copy of a spool file, written beside it under a temporary
// name that begins with "." and carrying the original's permissions. Unless
// committed, it is removed when destroyed.
class Replacement {
public:
    struct State;
    Replacement();
    ~Replacement();
    Replacement(Replacement&&) noexcept;
    Replacement& operator=(Replacement&&) noexcept;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    State& state() const { return *state_; }

private:
    std::unique_ptr<State> state_;
};

// Creates the replacement of `name` in `directory`.
Replacement CreateReplacement(const Directory& directory, const std::string& name,
                              const SpoolFile& original);

// The bytes that an ordinary user may still write on the file system of
// `directory` (root's reserve is not counted), less a margin for the file
// system's own needs; 0 when ordinary users may make no new file there. The
// largest value when the file system does not say.
std::uint64_t RoomForCopy(const Directory& directory);

// Appends bytes to the replacement. Whole blocks of 0x00 are left as holes
// where the file system keeps them.
void WriteReplacement(Replacement& replacement, const char* data, std::size_t size);

// Appends `count` bytes of 0x00, as a hole where the file system keeps them.
void SkipReplacement(Replacement& replacement, std::uint64_t count);

// Gives the replacement the original's owner, group, attributes and
// permission bits and starts flushing it to stable storage without waiting,
// once it is written in full; CommitReplacement then waits for that flush
// (and raises its failure). Without it, CommitReplacement does both. On
// Windows it does nothing: the commit flushes.
void StartReplacementSync(Replacement& replacement, const SpoolFile& original);

// Flushes the replacement to stable storage and, if the original is still the
// file that was read (on POSIX: same file, size, times, owner, mode and
// links; on Windows: same file, size and modification time) and, on POSIX,
// no other process opens it before the replacement has taken its name (a
// writer keeping a letter open between its writes, or appending at that
// moment), puts it in the original's place and returns true. Returns false,
// removing the replacement, when the original must be left for a later run:
// any change of the name after the letter was opened (a link, FIFO,
// directory or other file put there) is such a change.
// On a FUSE file system without the exchange the original is closed before
// the rename (nothing may be read from it afterwards).
bool CommitReplacement(Replacement& replacement, SpoolFile& original);

// The instants of CommitReplacement that otherwise only a race reaches: just
// before the lease is asked for, after the last checks just before the
// names are exchanged, and right after the exchange (the letter then under
// the temporary name) before it is judged. POSIX only.
enum class CommitInstant { BeforeLease, BeforeExchange, AfterExchange };
using CommitHook = void (*)(CommitInstant instant, const std::string& temporary);

// Set by a test to act at those instants; null in the program, where
// AtCommitInstant costs one test of a pointer.
inline CommitHook CommitSeam = nullptr;
inline void AtCommitInstant(CommitInstant instant, const std::string& temporary) {
    if (CommitSeam != nullptr) CommitSeam(instant, temporary);
}

// True when the letter was found busy: held open, leased or run by another
// process (LockSpoolFile refused it, or CommitReplacement gave up because
// someone opened it meanwhile), rather than changed. Always false where
// that is not told apart (Windows).
bool SpoolFileBusy(const SpoolFile& file);

// Forgets that this run copied the letter open as `file` (LockSpoolFile lets
// a letter with several names be copied once per run), so that it may be
// copied again: its replacement was given up because it was busy. No-op
// where letters are not told apart by their other names (Windows).
void ForgetCopyOfLetter(const SpoolFile& file);

// The most descriptors of replaced letters that wait at once to be closed
// after CommitReplacement returned (the last close of a removed file may
// wait for the file system); 0 where none are kept (Windows).
std::size_t DescriptorsClosingAfterCommit();

}  // namespace platform
