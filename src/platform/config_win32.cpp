// The configuration on Windows: qelm.INI in the Windows directory, read by
// the system's profile functions.
#include "platform/config.h"

#include "platform/win32_common.h"

namespace platform {

namespace {

bool IsDirectoryAttributes(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::string ConfigurationDirectory() {
    std::string directory(MAX_PATH, '\0');
    UINT length = ::GetWindowsDirectoryA(directory.data(), static_cast<UINT>(directory.size()));
    if (length >= directory.size()) {
        directory.resize(length);
        length = ::GetWindowsDirectoryA(directory.data(), static_cast<UINT>(directory.size()));
        if (length >= directory.size()) length = 0;
    }
    directory.resize(length);
    // A Windows directory at the root of a drive ("C:\") comes with its
    // separator; the others without.
    if (!directory.empty() && directory.back() == '\\') directory.pop_back();
    return directory;
}


std::string FindIniFile(const std::string& directory, std::string_view name) {
    // Without a Windows directory there is no INI file: an empty directory
    // would make the path relative to the root of the current drive.
    if (directory.empty()) return "";
    const std::string path = directory + '\\' + std::string(name);
    WIN32_FIND_DATAA entry{};
    {
        ScopedFind search(::FindFirstFileA(path.c_str(), &entry));
        if (!search) return "";
    }
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "";
    return path;
}

std::string ReadIniString(const std::string& path, std::string_view section, std::string_view key) {
    // The profile functions cut a value to the buffer and say so only by
    // filling it; the buffer grows until the whole value fits, so that the
    // caller sees how long it really is.
    const std::string sectionName(section);
    const std::string keyName(key);
    std::string value(1024, '\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(value.size());
        const DWORD length = ::GetPrivateProfileStringA(sectionName.c_str(), keyName.c_str(), "", value.data(),
                                                        size, path.c_str());
        if (length + 1 < size) {
            value.resize(length);
            return value;
        }
        value.assign(value.size() * 2, '\0');
    }
}

bool IsDirectory(const std::string& path) { return IsDirectoryAttributes(::GetFileAttributesA(path.c_str())); }

}  // namespace platform
