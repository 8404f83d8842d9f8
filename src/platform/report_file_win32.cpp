// Report files and the console on Windows.
#include "platform/report_file.h"

#include "platform/win32_common.h"

namespace platform {

void ReplaceFileWhole(const std::string& path, std::string_view content) {
    const std::string temporary = path + "." + std::to_string(::GetCurrentProcessId()) + ".tmp";
    {
        // CREATE_NEW fails rather than reuse a file already under the temporary name, and share
        // mode 0 keeps anyone else from opening it while it is written.
        ScopedHandle file(::CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) RaiseLastError();
        const int code = WriteAll(file.get(), content.data(), content.size());
        if (code != 0 || !::FlushFileBuffers(file.get())) {
            // The error is read before Reset and DeleteFileA, which could overwrite GetLastError.
            const DWORD error = code != 0 ? static_cast<DWORD>(code) : ::GetLastError();
            // Closed first, since the handle's share mode 0 would make the delete fail.
            file.Reset();
            ::DeleteFileA(temporary.c_str());
            RaiseInOutError(static_cast<int>(error));
        }
    }
    if (!::MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = ::GetLastError();
        ::DeleteFileA(temporary.c_str());
        RaiseInOutError(static_cast<int>(error));
    }
}

bool StandardErrorIsTerminal() {
    DWORD mode = 0;
    // GetConsoleMode fails for a file or pipe, so a redirected standard error counts as no
    // terminal.
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace platform
