#include "platform/win32_common.h"

namespace platform {

int WriteAll(HANDLE handle, const char* data, std::size_t size) {
    while (size != 0) {
        const DWORD piece = size < 0x40000000u ? static_cast<DWORD>(size) : 0x40000000u;
        DWORD written = 0;
        if (!::WriteFile(handle, data, piece, &written, nullptr)) return LastErrorCode();
        if (written == 0) return ERROR_WRITE_FAULT;
        data += written;
        size -= written;
    }
    return 0;
}

std::string Join(const std::string& directory, const std::string& name) { return directory + '\\' + name; }

}  // namespace platform
