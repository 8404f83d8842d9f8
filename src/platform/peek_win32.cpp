// Looking at letters on Windows, read-only: attributes and file information
// asked through a handle that may neither read nor write the letter.
#include "platform/peek.h"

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
    // One component, relative to the folder's handle, as the corrector
    // opens it; a name that is no single component (only Wine lists such)
    // leads to no letter.
    const std::wstring wide = WideName(name);
    if (wide.empty() || wide == L"." || wide == L".." ||
        wide.find_first_of(std::wstring(L"\\/:*?\"<>|\0", 10)) != std::wstring::npos)
        return letter;
    // FILE_READ_ATTRIBUTES alone, sharing everything: no program that holds
    // the letter is disturbed, and a reparse point is looked at itself.
    NTSTATUS status = 0;
    ScopedHandle file = OpenRelative(DirectoryHandle(directory), wide, FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, status);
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

namespace {

// The path the system gives an open directory, "" when it gives none.
std::wstring FinalPath(HANDLE handle) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(length + 1);
    }
}

}  // namespace

std::string RelativeDirectory(const Directory& directory, const std::string& root) {
    static std::wstring rootPath;
    static std::string rootGiven;
    if (rootGiven != root || rootPath.empty()) {
        rootPath = FinalPath(DirectoryHandle(OpenDirectory(root)));
        rootGiven = root;
    }
    const std::wstring path = FinalPath(DirectoryHandle(directory));
    if (!rootPath.empty() && path == rootPath) return {};
    std::wstring relative = path;
    if (!rootPath.empty() && path.size() > rootPath.size() && path.compare(0, rootPath.size(), rootPath) == 0 &&
        path[rootPath.size()] == L'\\')
        relative = path.substr(rootPath.size() + 1);
    for (wchar_t& c : relative)
        if (c == L'\\') c = L'/';
    return NarrowName(relative.data(), relative.size());
}

}  // namespace platform
