// What the Win32 implementations of the platform share: windows.h, owners of
// handles, result codes from GetLastError, names in UTF-16, and what spool
// files need of the open directory they are reached through. Internal to
// src/platform; the only header that includes windows.h.
//
// Only the walk root is a path, in the ANSI code page, widened once. Below
// it every directory and file is opened by its UTF-16 name relative to the
// handle of the directory that listed it, so that a name is one component
// and nothing else: never parsed, normalised, best-fitted or taken for a
// device. Every result code is the GetLastError number of the call that
// failed (an NTSTATUS is translated to one).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winternl.h>  // needs windows.h first

#include <cstddef>
#include <cstdint>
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

// The result code for a failed NTSTATUS; never 0.
int StatusCode(NTSTATUS status);

inline constexpr NTSTATUS kStatusSharingViolation = static_cast<NTSTATUS>(0xC0000043);
inline constexpr NTSTATUS kStatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);
inline constexpr NTSTATUS kStatusDeletePending = static_cast<NTSTATUS>(0xC0000056);
inline constexpr NTSTATUS kStatusFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);

// A UTF-16 name as UTF-8, an unpaired surrogate encoded on its own (three
// bytes), so that every name comes back exactly by WideName.
std::string NarrowName(const wchar_t* name, std::size_t length);

// The UTF-16 name that NarrowName gave `name` for.
std::wstring WideName(const std::string& name);

// Opens `name`, one component, relative to the directory `directory` with
// NtCreateFile: never through a reparse point (the point itself is opened,
// for the caller to refuse), synchronous, exactly as listed (case
// included). `attributes` are those of a file it creates. `status` is the
// open's.
ScopedHandle OpenRelative(HANDLE directory, const std::wstring& name, ACCESS_MASK access, ULONG share,
                          ULONG disposition, ULONG options, NTSTATUS& status,
                          ULONG attributes = FILE_ATTRIBUTE_NORMAL);

// What the listing told of a file, kept so that its open need not ask again.
struct ListedFile {
    std::uint64_t size = 0;
    std::uint64_t fileId = 0;
    LARGE_INTEGER lastWrite{};
    LARGE_INTEGER change{};
    DWORD attributes = 0;
};

class Directory;  // platform/directory.h

// The handle of an open directory (directory_win32.cpp).
HANDLE DirectoryHandle(const Directory& directory);

// What the latest part of the directory's listing told of the file `name`,
// or null when it is not in it.
const ListedFile* ListedEntry(const Directory& directory, const std::string& name);

}  // namespace platform
