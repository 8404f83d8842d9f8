// The spool's directories on Windows. Directories below the root are held
// open while they are walked, and reparse points are never entered.
#include "platform/directory.h"

#include "platform/win32_common.h"

namespace platform {

// The path of the directory and a handle on the directory itself. The handle
// does not share deletion, so that while the walk is below a directory,
// nobody can rename it or put a junction in its place: the paths formed from
// it keep naming what was checked.
struct Directory::State {
    std::string path;
    ScopedHandle handle;
    bool listed = false;  // ListDirectoryPart gave the whole listing
};

const std::string& DirectoryPath(const Directory& directory) { return directory.state().path; }

Directory::Directory() : state_(std::make_unique<State>()) {}
Directory::~Directory() = default;
Directory::Directory(Directory&&) noexcept = default;
Directory& Directory::operator=(Directory&&) noexcept = default;
Directory::operator bool() const { return state_ && state_->handle; }

namespace {

// Opens the directory at `path`; with `followLink` false, a reparse point
// there (a junction, a symbolic link, a mount point) is refused.
Directory OpenDirectoryAt(const std::string& path, bool followLink) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    ScopedHandle handle(::CreateFileA(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!handle || !::GetFileInformationByHandle(handle.get(), &info)) return Directory();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Directory();
    if (!followLink && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Directory();
    Directory directory;
    directory.state().path = path;
    directory.state().handle = std::move(handle);
    return directory;
}

}  // namespace

Directory OpenDirectory(const std::string& path) { return OpenDirectoryAt(path, true); }

Directory OpenSubdirectory(const Directory& parent, const std::string& name) {
    return OpenDirectoryAt(Join(parent.state().path, name), false);
}

namespace {

std::vector<DirectoryEntry> ListDirectory(const Directory& directory) {
    std::vector<DirectoryEntry> entries;
    WIN32_FIND_DATAA entry{};
    ScopedFind search(::FindFirstFileA((directory.state().path + "\\*.*").c_str(), &entry));
    if (!search) return entries;
    do {
        const std::string name = entry.cFileName;
        if (name.empty() || name == "." || name == "..") continue;
        EntryKind kind = EntryKind::File;
        // A name that the ANSI code page cannot spell comes with "?" in
        // place of its letters, which no Windows name holds: opening it would
        // fail, and fail again at every run, so it is left alone.
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || name.find('?') != std::string::npos)
            kind = EntryKind::Other;
        else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            kind = EntryKind::Directory;
        entries.push_back({name, kind});
    } while (::FindNextFileA(search.get(), &entry));
    return entries;
}

}  // namespace

// The whole listing at once, as one part.
bool ListDirectoryPart(const Directory& directory, std::vector<DirectoryEntry>& entries) {
    entries.clear();
    if (!directory || directory.state().listed) return false;
    directory.state().listed = true;
    entries = ListDirectory(directory);
    return !entries.empty();
}

// Renames are made durable by MOVEFILE_WRITE_THROUGH.
std::size_t MaxOpenDirectories() {
    // Handles are not counted against a limit that a deep tree could reach
    // before memory runs out; a path's own limit ends the descent first.
    return std::size_t{1} << 20;
}

void SyncDirectory(const Directory& directory) { (void)directory; }

void RemoveStaleTemporary(const Directory& directory, const std::string& name, long age_seconds) {
    if (!directory) return;
    // The open shares no writing: while another run still holds its file
    // open for writing, the open fails and the file stays. The file is then
    // deleted through this handle, so what is deleted is what was checked.
    ScopedHandle file(::CreateFileA(Join(directory.state().path, name).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file || ::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &info))
        return;
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return;

    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    auto ticks = [](const FILETIME& time) {  // 100-nanosecond units
        return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    const unsigned long long age = static_cast<unsigned long long>(age_seconds) * 10'000'000ull;
    if (ticks(now) < ticks(info.ftLastWriteTime) || ticks(now) - ticks(info.ftLastWriteTime) < age) return;
    FILE_DISPOSITION_INFO disposition{TRUE};
    ::SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition);
}

bool IdentifyDirectory(const Directory& directory, DirectoryKey& key) {
    (void)directory;
    (void)key;
    return false;
}

}  // namespace platform
