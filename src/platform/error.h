// The one kind of failure that the platform raises.
//
// An input/output failure carries the result code of the operation that
// failed and the code address at which it was raised. Nothing in the program
// catches it except the entry point, which hands it to the failure report.
// "Not there" and "not a regular file" are answers, never failures.
#pragma once

#include <exception>

// Result codes that the program itself gives.
inline constexpr int kCodeAccessDenied = 5;
inline constexpr int kCodeFileNotOpen = 105;
inline constexpr int kCodeDiskFull = 101;
// A copy that cannot take the extended attributes that its letter holds
// (the number Windows gives when a file's extended attributes are full).
inline constexpr int kCodeAttributesFull = 277;

class EInOutError : public std::exception {
public:
    EInOutError(int code, const void* location) noexcept : code_(code), location_(location) {}
    int code() const noexcept { return code_; }
    const void* location() const noexcept { return location_; }
    const char* what() const noexcept override { return "EInOutError"; }

private:
    int code_;
    const void* location_;
};

// Raises EInOutError with `code`, located at the caller.
[[noreturn]] void RaiseInOutError(int code);
