// Looking at letters on Windows, read-only: attributes and file information
// asked through a handle that may neither read nor write the letter.
#include "platform/inspect.h"

#include "platform/win32_common.h"

namespace platform {

namespace {

std::int64_t Nanoseconds(const FILETIME& time) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime) *
           100;
}

}  // namespace

LetterStatus InspectLetter(const Directory& directory, const std::string& name) {
    LetterStatus letter;
    // FILE_READ_ATTRIBUTES alone, sharing everything: no program that holds
    // the letter is disturbed, and a reparse point is looked at itself.
    ScopedHandle file(::CreateFileA(Join(DirectoryPath(directory), name).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file || !::GetFileInformationByHandle(file.get(), &info)) return letter;
    const DWORD attributes = info.dwFileAttributes;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) letter.kind = NameKind::Link;
    else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) letter.kind = NameKind::Directory;
    else if (::GetFileType(file.get()) != FILE_TYPE_DISK) letter.kind = NameKind::Device;
    else letter.kind = NameKind::File;
    letter.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    letter.device = info.dwVolumeSerialNumber;
    letter.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    letter.modified = Nanoseconds(info.ftLastWriteTime);
    letter.changed = letter.modified;
    // As the corrector refuses them: read-only, and hidden or system files,
    // which Windows keeps an ordinary rewrite from replacing.
    letter.readOnly = (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
    return letter;
}

OpenFiles LookAtLocks() { return {}; }

void LookAtOpenFiles(OpenFiles& files) { (void)files; }

std::string RelativeDirectory(const Directory& directory, const std::string& root) {
    const std::string& path = DirectoryPath(directory);
    if (path == root) return {};
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '\\') {
        std::string relative = path.substr(root.size() + 1);
        for (char& c : relative)
            if (c == '\\') c = '/';
        return relative;
    }
    return path;
}

}  // namespace platform
