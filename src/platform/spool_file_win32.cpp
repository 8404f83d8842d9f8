// Spool files on Windows: reading a letter and replacing it by its corrected
// copy with MoveFileExA, never by deleting it first.
#include "platform/spool_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/directory.h"
#include "platform/win32_common.h"

#include <aclapi.h>    // needs windows.h first
#include <winioctl.h>  // the same

namespace platform {

namespace {

// How long a letter that another program holds open may keep it from being
// replaced: 100 tries, 20 ms apart.
constexpr int kBusyAttempts = 100;
constexpr DWORD kBusyPauseMilliseconds = 20;

// What identifies a file and tells whether it changed: the volume and file
// index (the same file) and the size and last write time (the same content);
// with the attributes and creation time that its corrected copy keeps.
struct FileIdentity {
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
    DWORD sizeHigh = 0;
    DWORD sizeLow = 0;
    FILETIME lastWrite{};
    DWORD attributes = 0;
    FILETIME creation{};

    std::uint64_t size() const { return (static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow; }

    static FileIdentity Of(const BY_HANDLE_FILE_INFORMATION& info) {
        return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow, info.nFileSizeHigh,
                info.nFileSizeLow, info.ftLastWriteTime, info.dwFileAttributes, info.ftCreationTime};
    }
    bool SameAs(const FileIdentity& other) const {
        return volume == other.volume && indexHigh == other.indexHigh && indexLow == other.indexLow &&
               sizeHigh == other.sizeHigh && sizeLow == other.sizeLow &&
               lastWrite.dwHighDateTime == other.lastWrite.dwHighDateTime &&
               lastWrite.dwLowDateTime == other.lastWrite.dwLowDateTime;
    }
};

// The identity of the file that `path` names now (a link itself, not its
// target), or false when it cannot be had.
bool IdentityAtPath(const std::string& path, FileIdentity& identity) {
    ScopedHandle file(::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file || !::GetFileInformationByHandle(file.get(), &info)) return false;
    identity = FileIdentity::Of(info);
    return true;
}

// True when this process may open the file behind `file` for writing by its
// access control list: the same check that an open for writing makes, done
// without a second open, which the share mode of the first would refuse.
bool AccessAllowsWriting(HANDLE file) {
    LocalMemory descriptor;
    const DWORD parts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    if (::GetSecurityInfo(file, SE_FILE_OBJECT, parts, nullptr, nullptr, nullptr, nullptr,
                          reinterpret_cast<PSECURITY_DESCRIPTOR*>(&descriptor.memory)) != ERROR_SUCCESS)
        return true;  // a file system without security: nothing forbids it
    if (descriptor.memory == nullptr) return true;

    HANDLE rawToken = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &rawToken)) RaiseLastError();
    ScopedHandle processToken(rawToken);
    HANDLE rawImpersonation = nullptr;
    if (!::DuplicateToken(processToken.get(), SecurityImpersonation, &rawImpersonation)) RaiseLastError();
    ScopedHandle token(rawImpersonation);

    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    DWORD wanted = FILE_WRITE_DATA;
    ::MapGenericMask(&wanted, &mapping);
    PRIVILEGE_SET privileges{};
    DWORD privilegesSize = sizeof privileges;
    DWORD granted = 0;
    BOOL allowed = FALSE;
    if (!::AccessCheck(static_cast<PSECURITY_DESCRIPTOR>(descriptor.memory), token.get(), wanted, &mapping,
                       &privileges, &privilegesSize, &granted, &allowed))
        RaiseLastError();
    return allowed != FALSE;
}

}  // namespace

struct SpoolFile::State {
    std::string path;
    ScopedHandle lock;  // LockSpoolFile's; given up after the file
    ScopedHandle handle;
    FileIdentity identity;
    std::uint64_t position = 0;
    bool sparse = false;          // holes are asked for
    std::uint64_t dataEnd = 0;    // where the data found at the position ends
};

SpoolFile::SpoolFile() : state_(std::make_unique<State>()) {}
SpoolFile::~SpoolFile() = default;
SpoolFile::SpoolFile(SpoolFile&&) noexcept = default;
SpoolFile& SpoolFile::operator=(SpoolFile&&) noexcept = default;
SpoolFile::operator bool() const { return state_ && state_->handle; }

struct Replacement::State {
    std::string path;
    std::string target;
    ScopedHandle handle;
    bool sparse = false;  // holes are left unwritten
    bool committed = false;

    ~State() {
        if (committed) return;
        handle.Reset();
        if (!path.empty()) ::DeleteFileA(path.c_str());
    }
};

Replacement::Replacement() : state_(std::make_unique<State>()) {}
Replacement::~Replacement() = default;
Replacement::Replacement(Replacement&&) noexcept = default;
Replacement& Replacement::operator=(Replacement&&) noexcept = default;

SpoolFile OpenSpoolFile(const Directory& directory, const std::string& name) {
    // Others may read the letter and move it away meanwhile, but not write
    // it. A link is opened as itself and then left alone.
    const std::string path = Join(DirectoryPath(directory), name);
    ScopedHandle handle(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
                                      nullptr));
    if (!handle) RaiseLastError();
    if (::GetFileType(handle.get()) != FILE_TYPE_DISK) return SpoolFile();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info)) RaiseLastError();
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return SpoolFile();
    SpoolFile file;
    file.state().path = path;
    file.state().handle = std::move(handle);
    file.state().identity = FileIdentity::Of(info);
    file.state().sparse = (info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
    return file;
}

SpoolPiece ReadSpoolFile(SpoolFile& file, char* buffer, std::size_t size) {
    SpoolFile::State& state = file.state();
    const std::uint64_t limit = state.identity.size();
    if (state.position >= limit) return {};
    std::uint64_t end = limit;
    if (state.sparse) {
        if (state.position >= state.dataEnd) {
            // The first allocated range from the position on; none at all
            // means a hole to the end.
            FILE_ALLOCATED_RANGE_BUFFER query{};
            query.FileOffset.QuadPart = static_cast<LONGLONG>(state.position);
            query.Length.QuadPart = static_cast<LONGLONG>(limit - state.position);
            FILE_ALLOCATED_RANGE_BUFFER range{};
            DWORD returned = 0;
            const BOOL asked = ::DeviceIoControl(state.handle.get(), FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query,
                                                 &range, sizeof range, &returned, nullptr);
            if (!asked && ::GetLastError() != ERROR_MORE_DATA) {
                state.sparse = false;  // the file system does not say: read on
            } else {
                const std::uint64_t start =
                    returned < sizeof range ? limit : std::min<std::uint64_t>(range.FileOffset.QuadPart, limit);
                if (start > state.position) {
                    const SpoolPiece hole{start - state.position, true};
                    state.position = start;
                    return hole;
                }
                const std::uint64_t rangeEnd =
                    static_cast<std::uint64_t>(range.FileOffset.QuadPart) + static_cast<std::uint64_t>(range.Length.QuadPart);
                state.dataEnd = rangeEnd > state.position ? std::min(rangeEnd, limit) : state.position + size;
            }
        }
        if (state.sparse) end = std::min(state.dataEnd, limit);
    }
    const std::uint64_t left = end - state.position;
    const DWORD wanted = static_cast<DWORD>(std::min<std::uint64_t>({size, left, 0x40000000u}));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(state.position);
    at.OffsetHigh = static_cast<DWORD>(state.position >> 32);
    DWORD got = 0;
    if (!::ReadFile(state.handle.get(), buffer, wanted, &got, &at)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF) RaiseLastError();
        got = 0;
    }
    if (got == 0) {
        state.position = limit;  // shrunk meanwhile: the commit will see it
        return {};
    }
    state.position += got;
    return {got, false};
}

void RewindSpoolFile(SpoolFile& file) {
    file.state().position = 0;
    file.state().dataEnd = 0;
}

void CheckWritable(const Directory& directory, const std::string& name, const SpoolFile& file) {
    (void)directory;
    (void)name;
    // A read-only letter is refused; so are hidden and system files, which
    // Windows itself keeps an ordinary rewrite from replacing.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.state().handle.get(), &info)) RaiseLastError();
    const DWORD refused = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    if ((info.dwFileAttributes & refused) != 0) RaiseInOutError(ERROR_ACCESS_DENIED);
    if (!AccessAllowsWriting(file.state().handle.get())) RaiseInOutError(ERROR_ACCESS_DENIED);
}

bool LockSpoolFile(SpoolFile& file) {
    // The lock is a named event of the file's own identity, whose existence
    // says that a corrector run is at this letter. It is not tied to the
    // letter's handle, which is given up before the rename where an open
    // file cannot be replaced, so it holds until the letter is done with.
    // Named in the global namespace, so that runs in different sessions (a
    // scheduled one and one by hand) see each other.
    const FileIdentity& identity = file.state().identity;
    char name[80];
    std::snprintf(name, sizeof name, "Global\\qelm-spool-corrector-%08lx-%08lx%08lx",
                  static_cast<unsigned long>(identity.volume), static_cast<unsigned long>(identity.indexHigh),
                  static_cast<unsigned long>(identity.indexLow));
    ScopedHandle lock(::CreateEventA(nullptr, TRUE, FALSE, name));
    if (!lock) {
        // Refused: either another account's run holds the lock, or this one
        // may not create global objects. Only a lock that is there stops it.
        ScopedHandle existing(::OpenEventA(SYNCHRONIZE, FALSE, name));
        return !existing && ::GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS) return false;
    file.state().lock = std::move(lock);
    return true;
}

Replacement CreateReplacement(const Directory& directory, const std::string& name, const SpoolFile& original) {
    (void)name;
    // The new file carries the letter's own attributes and, where the file
    // system keeps them, its access control list and creation time.
    const FileIdentity& identity = original.state().identity;
    const DWORD kept = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD attributes = (identity.attributes & kept) != 0 ? identity.attributes & kept : FILE_ATTRIBUTE_NORMAL;

    Replacement replacement;
    Replacement::State& state = replacement.state();
    state.target = original.state().path;
    // A name of our own: the process and a sequence number, so that a file
    // left behind by a run that was killed is never taken for ours.
    static unsigned sequence = 0;
    for (int attempt = 0; !state.handle; ++attempt) {
        char unique[32];
        const int length = std::snprintf(unique, sizeof unique, "%lx-%x",
                                         static_cast<unsigned long>(::GetCurrentProcessId()), ++sequence);
        const std::string path =
            Join(DirectoryPath(directory), std::string(kTemporaryPrefix) + std::string(unique, static_cast<std::size_t>(length)));
        HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_WRITE | WRITE_DAC | DELETE, FILE_SHARE_DELETE, nullptr,
                                      CREATE_NEW, attributes, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            if ((error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) && attempt < 100) continue;
            RaiseInOutError(static_cast<int>(error));
        }
        state.path = path;
        state.handle = ScopedHandle(handle);
    }

    PACL acl = nullptr;
    LocalMemory descriptor;
    if (::GetSecurityInfo(original.state().handle.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                          nullptr, &acl, nullptr,
                          reinterpret_cast<PSECURITY_DESCRIPTOR*>(&descriptor.memory)) == ERROR_SUCCESS &&
        acl != nullptr) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ::GetSecurityDescriptorControl(static_cast<PSECURITY_DESCRIPTOR>(descriptor.memory), &control, &revision);
        const DWORD inheritance = (control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                      : UNPROTECTED_DACL_SECURITY_INFORMATION;
        const DWORD result = ::SetSecurityInfo(state.handle.get(), SE_FILE_OBJECT,
                                               DACL_SECURITY_INFORMATION | inheritance, nullptr, nullptr, acl, nullptr);
        if (result != ERROR_SUCCESS) RaiseInOutError(static_cast<int>(result));
    }
    ::SetFileTime(state.handle.get(), &identity.creation, nullptr, nullptr);
    // The copy of a sparse letter is sparse too, so that its holes cost no
    // space; where the file system cannot, the zeros are written.
    if (original.state().sparse) {
        DWORD returned = 0;
        state.sparse = ::DeviceIoControl(state.handle.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned,
                                         nullptr) != FALSE;
    }
    return replacement;
}

std::uint64_t RoomForCopy(const Directory& directory) {
    // The space this process may still use there, quotas counted.
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExA((DirectoryPath(directory) + "\\").c_str(), &available, nullptr, nullptr))
        return ~std::uint64_t{0};
    constexpr std::uint64_t kMargin = std::uint64_t{1} << 20;
    return available.QuadPart > kMargin ? available.QuadPart - kMargin : 0;
}

void WriteReplacement(Replacement& replacement, const char* data, std::size_t size) {
    const int code = WriteAll(replacement.state().handle.get(), data, size);
    if (code != 0) RaiseInOutError(code);
}

void SkipReplacement(Replacement& replacement, std::uint64_t count) {
    Replacement::State& state = replacement.state();
    if (state.sparse) {
        // Past the end of a sparse file: the gap stays unallocated.
        LARGE_INTEGER distance{};
        distance.QuadPart = static_cast<LONGLONG>(count);
        if (!::SetFilePointerEx(state.handle.get(), distance, nullptr, FILE_CURRENT)) RaiseLastError();
        return;
    }
    static const char kZeros[1 << 16] = {};
    for (std::uint64_t rest = count; rest != 0;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(rest, sizeof kZeros));
        const int code = WriteAll(state.handle.get(), kZeros, piece);
        if (code != 0) RaiseInOutError(code);
        rest -= piece;
    }
}

bool CommitReplacement(Replacement& replacement, SpoolFile& original) {
    Replacement::State& state = replacement.state();
    if (!::FlushFileBuffers(state.handle.get())) RaiseLastError();
    // Closed before it takes the letter's name: a program that opens the
    // letter just after the rename must not meet a file still open for
    // writing.
    state.handle.Reset();

    // The letter's name must still lead to the letter that was read: the
    // same file, unchanged. It is replaced in one step, so that the name
    // never stands empty and never holds half a letter.
    const FileIdentity& read = original.state().identity;
    FileIdentity now;
    if (!IdentityAtPath(state.target, now) || !now.SameAs(read)) return false;
    constexpr DWORD kMove = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (!::MoveFileExA(state.path.c_str(), state.target.c_str(), kMove)) {
        DWORD error = ::GetLastError();
        // Where an open file cannot be replaced, the letter is let go just
        // before the rename. Another program that has it open too (a second
        // run of the corrector reading it) keeps it for moments only, so the
        // rename is tried again for a while, each time only when the name
        // still leads to the letter that was read.
        original.state().handle.Reset();
        for (int attempt = 0; error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION; ++attempt) {
            if (attempt == kBusyAttempts) break;
            if (attempt != 0) ::Sleep(kBusyPauseMilliseconds);
            if (!IdentityAtPath(state.target, now) || !now.SameAs(read)) return false;
            if (::MoveFileExA(state.path.c_str(), state.target.c_str(), kMove)) error = ERROR_SUCCESS;
            else error = ::GetLastError();
        }
        if (error != ERROR_SUCCESS) RaiseInOutError(static_cast<int>(error));
    }
    state.committed = true;
    return true;
}

bool SpoolFileBusy(const SpoolFile& file) {
    (void)file;
    return false;
}

}  // namespace platform
