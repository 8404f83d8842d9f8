// The process on Windows: start-up, language, standard streams and the
// report's code addresses.
#include "platform/process.h"

#include <algorithm>
#include <cstring>

#include "platform/win32_common.h"

namespace platform {

namespace {

constexpr DWORD kCodePageCyrillic = 1251;

// The standard output handle, once OpenStandardOutput found it usable, and
// whether it is a console.
HANDLE StandardOutput = INVALID_HANDLE_VALUE;
bool StandardOutputIsConsole = false;

// The first byte of a double-byte character whose second byte comes with
// the next write to the console, or 0.
char PendingLeadByte = 0;

// True when `handle` is a console's screen buffer, where text is best given
// as UTF-16: a character device that is not a console (NUL, a serial port)
// takes bytes.
bool IsConsole(HANDLE handle) {
    DWORD mode = 0;
    return ::GetConsoleMode(handle, &mode) != FALSE;
}

// Writes bytes of code page `codePage` to a console as UTF-16, so that they
// read right whatever output code page the console was given (65001
// included); the bytes of a file or pipe would be read in that code page.
// `pending` carries a lead byte from one write to the next, so that a
// double-byte character split between two writes stays whole. Needs no heap
// memory. Returns 0 or the result code of the failed write.
int WriteToConsole(HANDLE console, UINT codePage, const char* data, std::size_t size, char& pending) {
    char bytes[256];
    WCHAR wide[256];
    while (size != 0 || pending != 0) {
        std::size_t used = 0;
        if (pending != 0) {
            if (size == 0) return 0;  // the rest of the character is still to come
            bytes[used++] = pending;
            pending = 0;
        }
        const std::size_t piece = std::min(size, sizeof bytes - used);
        std::memcpy(bytes + used, data, piece);
        used += piece;
        data += piece;
        size -= piece;
        // A lead byte that ends the piece waits for its second byte.
        std::size_t whole = 0;
        while (whole < used) {
            const bool lead = ::IsDBCSLeadByteEx(codePage, static_cast<BYTE>(bytes[whole])) != FALSE;
            if (lead && whole + 1 == used) break;
            whole += lead ? 2 : 1;
        }
        if (whole < used) pending = bytes[--used];
        if (used == 0) continue;
        const int count = ::MultiByteToWideChar(codePage, 0, bytes, static_cast<int>(used), wide, 256);
        if (count <= 0) return LastErrorCode();
        for (int done = 0; done < count;) {
            DWORD written = 0;
            if (!::WriteConsoleW(console, wide + done, static_cast<DWORD>(count - done), &written, nullptr))
                return LastErrorCode();
            if (written == 0) return ERROR_WRITE_FAULT;
            done += static_cast<int>(written);
        }
    }
    return 0;
}

}  // namespace

void StartUp() {
    // An unattended run must never wait for someone to close a dialog: a
    // drive that is not ready or a crash is an error code, not a message box.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

// --------------------------------------------------------------- language

std::uint16_t DefaultLanguageId() { return ::GetSystemDefaultLangID(); }

std::string ConvertAnsiToOem(std::string_view text) {
    if (text.empty()) return std::string();
    if (::GetACP() == kCodePageCyrillic) {
        // The usual case on a Russian system: byte for byte, as the console
        // expects it.
        std::string converted(text.size(), '\0');
        ::CharToOemBuffA(text.data(), converted.data(), static_cast<DWORD>(text.size()));
        return converted;
    }
    // The ANSI code page is another one, so the texts go from code page 1251
    // to the OEM code page by way of UTF-16.
    const int inSize = static_cast<int>(text.size());
    const int wideSize = ::MultiByteToWideChar(kCodePageCyrillic, 0, text.data(), inSize, nullptr, 0);
    if (wideSize <= 0) return std::string(text);
    std::wstring wide(static_cast<std::size_t>(wideSize), L'\0');
    ::MultiByteToWideChar(kCodePageCyrillic, 0, text.data(), inSize, wide.data(), wideSize);
    const int outSize = ::WideCharToMultiByte(CP_OEMCP, 0, wide.data(), wideSize, nullptr, 0, nullptr, nullptr);
    if (outSize <= 0) return std::string(text);
    std::string converted(static_cast<std::size_t>(outSize), '\0');
    ::WideCharToMultiByte(CP_OEMCP, 0, wide.data(), wideSize, converted.data(), outSize, nullptr, nullptr);
    return converted;
}

// -------------------------------------------------------- standard streams

OutputKind OpenStandardOutput() {
    HANDLE handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return OutputKind::Unusable;
    const DWORD type = ::GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN) {
        ::CloseHandle(handle);
        return OutputKind::Unusable;
    }
    StandardOutput = handle;
    StandardOutputIsConsole = type == FILE_TYPE_CHAR && IsConsole(handle);
    PendingLeadByte = 0;
    return type == FILE_TYPE_CHAR ? OutputKind::Console : OutputKind::FileOrPipe;
}

int WriteStandardOutput(const char* data, std::size_t size) {
    // The texts are in the OEM code page (the Russian ones converted to it
    // once): a file or pipe gets those bytes, a console their characters.
    if (StandardOutputIsConsole) return WriteToConsole(StandardOutput, CP_OEMCP, data, size, PendingLeadByte);
    return WriteAll(StandardOutput, data, size);
}

void WriteStandardError(const char* data, std::size_t size) {
    // The report is in the ANSI code page. A console gets its characters; a
    // file or pipe gets it converted to the OEM code page, piece by piece in
    // a buffer of its own: reporting allocates nothing.
    HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;
    if (::GetFileType(handle) == FILE_TYPE_CHAR && IsConsole(handle)) {
        char pending = 0;
        WriteToConsole(handle, CP_ACP, data, size, pending);
        return;
    }
    char converted[512];
    while (size != 0) {
        const std::size_t piece = size < sizeof converted ? size : sizeof converted;
        ::CharToOemBuffA(data, converted, static_cast<DWORD>(piece));
        if (WriteAll(handle, converted, piece) != 0) return;
        data += piece;
        size -= piece;
    }
}

bool DebuggerTakesFailure() { return ::IsDebuggerPresent() != FALSE; }

void DescribeCodeAddress(const void* address, char* module_name, std::size_t capacity,
                         std::uintptr_t& offset) {
    // The module that holds the address is the allocation its code was
    // mapped in; an address outside every module is shown against the
    // program itself.
    MEMORY_BASIC_INFORMATION region{};
    HMODULE module = nullptr;
    if (::VirtualQuery(address, &region, sizeof region) != 0) module = static_cast<HMODULE>(region.AllocationBase);
    if (module == nullptr) module = ::GetModuleHandleA(nullptr);

    char path[MAX_PATH + 1];
    const DWORD length = ::GetModuleFileNameA(module, path, MAX_PATH);
    path[length < MAX_PATH ? length : MAX_PATH] = '\0';
    const char* backslash = std::strrchr(path, '\\');
    const char* name = backslash != nullptr ? backslash + 1 : path;
    std::size_t n = std::strlen(name);
    if (n > capacity - 1) n = capacity - 1;
    std::memcpy(module_name, name, n);
    module_name[n] = '\0';
    offset = reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(module);
}

void ExitProcess(int status) { ::ExitProcess(static_cast<UINT>(status)); }

}  // namespace platform
