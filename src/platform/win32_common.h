// What the Win32 implementations of the platform share: windows.h, owners of
// handles, result codes from GetLastError, and what spool files need of the
// open directory they are reached through. Internal to src/platform; the only header that
// includes windows.h.
//
// Paths are byte strings in the ANSI code page, joined with a backslash, and
// every result code is the GetLastError number of the call that failed.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <string>

#include "platform/error.h"

namespace platform {

// The result code of the call that just failed; never 0, so that a failure
// stays a failure even where the system forgot to set a code.
inline int LastErrorCode() {
    const DWORD error = ::GetLastError();
    return error != ERROR_SUCCESS ? static_cast<int>(error) : ERROR_GEN_FAILURE;
}

// Inlined, so that the failure's location is the call that failed.
[[noreturn]] inline __attribute__((always_inline)) void RaiseLastError() { RaiseInOutError(LastErrorCode()); }

// A handle that is closed when its owner goes; Close is CloseHandle for
// kernel handles and FindClose for directory searches.
template <BOOL(WINAPI* Close)(HANDLE)>
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    ~OwnedHandle() { Reset(); }
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.Release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            Reset();
            handle_ = other.Release();
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE Release() {
        HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }
    void Reset() {
        if (*this) Close(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

using ScopedHandle = OwnedHandle<::CloseHandle>;
using ScopedFind = OwnedHandle<::FindClose>;

// Memory that the security functions allocate with LocalAlloc.
struct LocalMemory {
    HLOCAL memory = nullptr;
    ~LocalMemory() {
        if (memory != nullptr) ::LocalFree(memory);
    }
};

// Writes all bytes to `handle`; 0 or the result code of the failed write.
int WriteAll(HANDLE handle, const char* data, std::size_t size);

// `directory` and `name` joined by one backslash.
std::string Join(const std::string& directory, const std::string& name);

class Directory;  // platform/directory.h

// The path of an open directory (directory_win32.cpp).
const std::string& DirectoryPath(const Directory& directory);

}  // namespace platform
