// A spool file: reading it, and replacing it by its corrected copy so that
// nothing of the letter is ever lost.
//
// spool_file_posix.cpp and spool_file_win32.cpp each implement all of it.
// Failures are raised as EInOutError (platform/error.h).
#pragma once

#include <cstddef>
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
// regular file (a link, pipe, socket or device is left alone); raises the
// failure of any other open.
SpoolFile OpenSpoolFile(const Directory& directory, const std::string& name);

// Reads up to `size` bytes at the current position; 0 at the end of the file.
std::size_t ReadSpoolFile(SpoolFile& file, char* buffer, std::size_t size);

// Goes back to the first byte.
void RewindSpoolFile(SpoolFile& file);

// Raises result code 5 (or the failure of the open) when the file could not
// be opened for writing in place; a read-only letter is refused, never
// replaced.
void CheckWritable(const Directory& directory, const std::string& name, const SpoolFile& file);

// Takes the corrector's own lock on the file without waiting, held until
// the file is closed. False when another corrector run holds it: that run is
// replacing the same letter.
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

// Appends bytes to the replacement.
void WriteReplacement(Replacement& replacement, const char* data, std::size_t size);

// Flushes the replacement to stable storage and, if the original is still the
// file that was read (same file, size and modification time) and, on POSIX,
// no other process has it open (a writer keeping a letter open between its
// writes), renames it over the original and returns true. Returns false,
// removing the replacement, when the original must be left for a later run.
bool CommitReplacement(Replacement& replacement, SpoolFile& original);

}  // namespace platform
