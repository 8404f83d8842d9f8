// The spool's directories on Windows. Below the root, every directory is
// opened by its UTF-16 name relative to its parent's handle, and reparse
// points (junctions, symbolic links, mount points) are never entered.
#include "platform/directory.h"

#include <algorithm>
#include <unordered_map>

#include "platform/win32_common.h"

namespace platform {

// A handle on the directory itself, and the position of its listing. The
// handle does not share deletion, so that while the walk is below a
// directory nobody can rename it or put a junction in its place.
struct Directory::State {
    ScopedHandle handle;
    bool started = false;  // the listing has begun
    bool ended = false;
    // What the latest part of the listing told of its files, by name.
    std::unordered_map<std::string, ListedFile> listed;
};

HANDLE DirectoryHandle(const Directory& directory) { return directory.state().handle.get(); }

const ListedFile* ListedEntry(const Directory& directory, const std::string& name) {
    const auto& listed = directory.state().listed;
    const auto found = listed.find(name);
    return found != listed.end() ? &found->second : nullptr;
}

Directory::Directory() : state_(std::make_unique<State>()) {}
Directory::~Directory() = default;
Directory::Directory(Directory&&) noexcept = default;
Directory& Directory::operator=(Directory&&) noexcept = default;
Directory::operator bool() const { return state_ && state_->handle; }

namespace {

constexpr ACCESS_MASK kDirectoryAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// A directory that `handle` holds, when it is one and no reparse point:
// asked of the handle, whatever the listing said.
Directory HeldDirectory(ScopedHandle handle) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!handle || !::GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &info, sizeof info))
        return Directory();
    if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Directory();
    if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Directory();
    Directory directory;
    directory.state().handle = std::move(handle);
    return directory;
}

// A name that is more than one component, a stream, or no name Windows
// gives a file: such a name (only Wine shows them, for Unix names) is
// never opened.
bool OpenableName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..") return false;
    return name.find_first_of(std::wstring(L"\\/:*?\"<>|\0", 10)) == std::wstring::npos;
}

// Reads one buffer of the listing into `entries`, adding what it tells of
// the files to the directory's record.
bool ReadListing(Directory::State& state, std::vector<DirectoryEntry>& entries) {
    if (!state.handle || state.ended) return false;
    // 64 KiB: some hundreds of entries, in one call.
    constexpr std::size_t kListingBytes = 64 * 1024;
    alignas(LARGE_INTEGER) static unsigned char buffer[kListingBytes];
    const FILE_INFO_BY_HANDLE_CLASS kind = state.started ? FileIdBothDirectoryInfo : FileIdBothDirectoryRestartInfo;
    state.started = true;
    // A listing that fails, at its start or part-way, ends like its end.
    if (!::GetFileInformationByHandleEx(state.handle.get(), kind, buffer, sizeof buffer)) {
        state.ended = true;
        return false;
    }
    for (std::size_t offset = 0;;) {
        const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
        const std::wstring wide(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
        if (wide != L"." && wide != L"..") {
            std::string name = NarrowName(wide.data(), wide.size());
            const DWORD attributes = entry->FileAttributes;
            EntryKind kind = EntryKind::File;
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !OpenableName(wide))
                kind = EntryKind::Other;
            else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                kind = EntryKind::Directory;
            if (kind == EntryKind::File)
                state.listed[name] = ListedFile{static_cast<std::uint64_t>(entry->EndOfFile.QuadPart),
                                                static_cast<std::uint64_t>(entry->FileId.QuadPart),
                                                entry->LastWriteTime, entry->ChangeTime, attributes};
            entries.push_back({std::move(name), kind});
        }
        if (entry->NextEntryOffset == 0) break;
        offset += entry->NextEntryOffset;
    }
    return true;
}

}  // namespace

Directory OpenDirectory(const std::string& path) {
    // The root is the administrator's setting, in the ANSI code page: it is
    // widened once, and given the prefix that lifts the path length limit.
    const int length = ::MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    if (path.empty() || length <= 0) return Directory();
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), wide.data(), length);
    if (wide.size() >= MAX_PATH - 12 && !wide.starts_with(L"\\\\")) {
        const DWORD full = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
        std::wstring absolute(full, L'\0');
        if (full == 0 || ::GetFullPathNameW(wide.c_str(), full, absolute.data(), nullptr) == 0) return Directory();
        absolute.resize(absolute.find(L'\0'));
        wide = L"\\\\?\\" + absolute;
    }
    return HeldDirectory(ScopedHandle(::CreateFileW(wide.c_str(), kDirectoryAccess, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
}

Directory OpenSubdirectory(const Directory& parent, const std::string& name) {
    if (!parent) return Directory();
    const std::wstring wide = WideName(name);
    if (!OpenableName(wide)) return Directory();
    NTSTATUS status = 0;
    return HeldDirectory(OpenRelative(DirectoryHandle(parent), wide, kDirectoryAccess,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_DIRECTORY_FILE, status));
}

bool ListDirectoryPart(const Directory& directory, std::vector<DirectoryEntry>& entries) {
    entries.clear();
    if (!directory) return false;
    Directory::State& state = directory.state();
    state.listed.clear();
    // A buffer that held only "." and ".." is no end yet.
    while (entries.empty())
        if (!ReadListing(state, entries)) return false;
    return true;
}

// Handles are not counted against a limit that a deep tree could reach
// before memory runs out.
std::size_t MaxOpenDirectories() { return std::size_t{1} << 20; }

// Renames are flushed by the rename itself.
void SyncDirectory(const Directory& directory) { (void)directory; }

namespace {

// The exact form of a temporary name: the prefix, the process and sequence
// numbers and the random part, in lower-case hexadecimal.
bool TemporaryName(const std::string& name) {
    if (!name.starts_with(kTemporaryPrefix)) return false;
    int fields = 1;
    std::size_t digits = 0;
    for (std::size_t at = kTemporaryPrefix.size(); at < name.size(); ++at) {
        const char c = name[at];
        if (c == '-' && digits != 0) {
            ++fields;
            digits = 0;
        } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
            ++digits;
        } else {
            return false;
        }
    }
    return fields == 3 && digits == 16;
}

}  // namespace

void RemoveStaleTemporary(const Directory& directory, const std::string& name, long age_seconds) {
    if (!directory || !TemporaryName(name)) return;
    // The open shares no writing: while another run still holds its file
    // open for writing, the open fails and the file stays. The file is then
    // deleted through this handle, so what is deleted is what was checked.
    NTSTATUS status = 0;
    ScopedHandle file = OpenRelative(DirectoryHandle(directory), WideName(name), DELETE | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE, status);
    FILE_BASIC_INFO info{};
    if (!file || ::GetFileType(file.get()) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &info, sizeof info))
        return;
    if ((info.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return;

    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const long long ticks = static_cast<long long>((static_cast<unsigned long long>(now.dwHighDateTime) << 32) |
                                                   now.dwLowDateTime);  // 100-nanosecond units
    const long long age = static_cast<long long>(age_seconds) * 10'000'000ll;
    if (ticks < info.LastWriteTime.QuadPart || ticks - info.LastWriteTime.QuadPart < age) return;
    FILE_DISPOSITION_INFO disposition{TRUE};
    ::SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition);
}

bool IdentifyDirectory(const Directory& directory, DirectoryKey& key) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!directory || !::GetFileInformationByHandle(DirectoryHandle(directory), &info)) return false;
    key.device = info.dwVolumeSerialNumber;
    key.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

}  // namespace platform
