// The process on Windows: start-up, language, standard streams and the
// report's code addresses.
#include "platform/process.h"

#include <cstring>

#include "platform/win32_common.h"

namespace platform {

namespace {

constexpr DWORD kCodePageCyrillic = 1251;

// The standard output handle, once OpenStandardOutput found it usable.
HANDLE StandardOutput = INVALID_HANDLE_VALUE;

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
    return type == FILE_TYPE_CHAR ? OutputKind::Console : OutputKind::FileOrPipe;
}

int WriteStandardOutput(const char* data, std::size_t size) { return WriteAll(StandardOutput, data, size); }

void WriteStandardError(const char* data, std::size_t size) {
    // The report is converted to the OEM code page on its way out, piece by
    // piece in a buffer of its own: reporting allocates nothing.
    HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;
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
