/*
 * Shared helpers for the Win32 platform code: a loop that writes a whole buffer, translation of an
 * NTSTATUS into a nonzero result code, conversion of names between UTF-16 and UTF-8, and an
 * NtCreateFile open of one name relative to a directory handle. WideName undoes NarrowName, so a
 * listed name can travel as a std::string and be reopened exactly. OpenRelative hands back its
 * NTSTATUS, which StatusCode turns into a result code.
 */
#include "platform/win32_common.h"

namespace platform {

int WriteAll(HANDLE handle, const char* data, std::size_t size) {
    while (size != 0) {
        // Each piece fits a DWORD: 3 GiB goes out as three 1 GiB writes.
        const DWORD piece = size < 0x40000000u ? static_cast<DWORD>(size) : 0x40000000u;
        DWORD written = 0;
        if (!::WriteFile(handle, data, piece, &written, nullptr)) return LastErrorCode();
        // A write that moves nothing would loop forever, so it counts as a failure.
        if (written == 0) return ERROR_WRITE_FAULT;
        data += written;
        size -= written;
    }
    return 0;
}

int StatusCode(NTSTATUS status) {
    const ULONG error = ::RtlNtStatusToDosError(status);
    // RtlNtStatusToDosError gives ERROR_MR_MID_NOT_FOUND for a status it cannot map; it and
    // success both become ERROR_GEN_FAILURE, so the result is never 0.
    return error != ERROR_SUCCESS && error != ERROR_MR_MID_NOT_FOUND ? static_cast<int>(error) : ERROR_GEN_FAILURE;
}

std::string NarrowName(const wchar_t* name, std::size_t length) {
    std::string narrow;
    narrow.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        std::uint32_t c = static_cast<std::uint16_t>(name[i]);
        // Only a high surrogate followed by a low one is joined: D83D DE00 gives 0x10000 + (0x3D
        // << 10) + 0x200 = 0x1F600, four bytes. Any other surrogate takes the three-byte branch.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < length) {
            const std::uint32_t low = static_cast<std::uint16_t>(name[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c < 0x80) {
            narrow += static_cast<char>(c);
        } else if (c < 0x800) {
            narrow += static_cast<char>(0xC0 | (c >> 6));
            narrow += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {  // an unpaired surrogate too
            narrow += static_cast<char>(0xE0 | (c >> 12));
            narrow += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            narrow += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            narrow += static_cast<char>(0xF0 | (c >> 18));
            narrow += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            narrow += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            narrow += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return narrow;
}

std::wstring WideName(const std::string& name) {
    std::wstring wide;
    wide.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(name[at])); };
        const std::uint32_t lead = byte(i);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // A stray continuation byte or a sequence cut off by the end becomes one code unit with
        // the byte's value.
        if (i + length > name.size() || (lead >= 0x80 && lead < 0xC0)) length = 1;  // not ours: kept as it is
        std::uint32_t c = lead;
        if (length == 2) c = ((lead & 0x1F) << 6) | (byte(i + 1) & 0x3F);
        if (length == 3) c = ((lead & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
        if (length == 4)
            c = ((lead & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F);
        // Above the BMP the value is split back into a high and a low surrogate, the reverse of
        // NarrowName's join.
        if (c >= 0x10000) {
            wide += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            wide += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            wide += static_cast<wchar_t>(c);
        }
        i += length;
    }
    return wide;
}

ScopedHandle OpenRelative(HANDLE directory, const std::wstring& name, ACCESS_MASK access, ULONG share,
                          ULONG disposition, ULONG options, NTSTATUS& status, ULONG attributes) {
    UNICODE_STRING objectName{};
    objectName.Buffer = const_cast<PWSTR>(name.data());
    objectName.Length = objectName.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES object{};
    // Case-sensitive: the name is the listed one, exactly.
    InitializeObjectAttributes(&object, &objectName, 0, directory, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    // SYNCHRONIZE is needed for FILE_SYNCHRONOUS_IO_NONALERT.
    status = ::NtCreateFile(&handle, access | SYNCHRONIZE, &object, &io, nullptr, attributes, share,
                            disposition, options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    // On failure the handle is INVALID_HANDLE_VALUE, so the ScopedHandle tests false.
    return ScopedHandle(status >= 0 ? handle : INVALID_HANDLE_VALUE);
}

}  // namespace platform
