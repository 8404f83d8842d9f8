// What the POSIX implementations of the platform share: the owner of a file
// descriptor, the translation of errno into result codes, and what spool
// files need of the open directory they are reached through. Internal to
// src/platform.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include "platform/error.h"

namespace platform {

class Directory;  // platform/directory.h

// The result code for an errno value: where Windows reports the same failure
// with a number of its own, that number, so that both builds word it alike;
// every other errno as 1000 + errno ("I/O error 1005" is EIO).
int MapErrno(int error);

// Raises the failure for an errno value. Inlined, so that the failure's
// location is the call that failed.
[[noreturn]] inline __attribute__((always_inline)) void RaiseErrno(int error) { RaiseInOutError(MapErrno(error)); }

// A file descriptor that is closed when its owner goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = other.Release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The descriptor of an open directory (directory_posix.cpp).
int DirectoryDescriptor(const Directory& directory);

// The device and inode of an open directory, looked up once
// (directory_posix.cpp). False when the directory is not open or cannot be
// examined.
bool DirectoryIdentity(const Directory& directory, dev_t& device, ino_t& inode);

// Notes that a file in the directory was renamed, so that SyncDirectory
// makes the rename durable (directory_posix.cpp).
void NoteRename(const Directory& directory);

}  // namespace platform
