// Spool files on Windows: reading a letter and replacing it by its corrected
// copy with a rename of the copy's handle, never by deleting it first. The
// letter and its copy are reached by their UTF-16 names relative to the
// handle of their directory.
#include "platform/spool_file.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/directory.h"
#include "platform/win32_common.h"
#include "platform/win32_copy.h"

#include <aclapi.h>    // needs windows.h first
#include <bcrypt.h>    // the same
#include <winioctl.h>  // the same

namespace platform {

namespace {

// How long a letter that another program holds open is waited for before
// it is left for the next run: 10 tries, 20 ms apart.
constexpr int kBusyAttempts = 10;
constexpr DWORD kBusyPauseMilliseconds = 20;

// What tells whether a letter changed: its size, times and attributes, from
// the listing or from its handle, and what identifies the file: the volume
// and the 128-bit file id, from its handle (`held`), or the 64-bit id that
// the listing gave.
struct FileIdentity {
    std::uint64_t size = 0;
    LARGE_INTEGER lastWrite{};
    LARGE_INTEGER change{};
    LARGE_INTEGER creation{};
    DWORD attributes = 0;
    std::uint64_t listedId = 0;  // 0: not known
    bool held = false;
    std::uint64_t volume = 0;
    FILE_ID_128 id{};

    // The same content and kind. With the full identity on both sides,
    // also the same file; with the listing's id on one, the same file as
    // far as it tells.
    bool SameAs(const FileIdentity& other) const {
        if (size != other.size || lastWrite.QuadPart != other.lastWrite.QuadPart ||
            change.QuadPart != other.change.QuadPart || attributes != other.attributes)
            return false;
        if (held && other.held)
            return volume == other.volume && std::memcmp(id.Identifier, other.id.Identifier, sizeof id.Identifier) == 0;
        const FileIdentity& full = held ? *this : other;
        const FileIdentity& listed = held ? other : *this;
        if (!full.held || listed.listedId == 0) return true;
        std::uint64_t low = 0;
        std::memcpy(&low, full.id.Identifier, sizeof low);
        for (std::size_t i = sizeof low; i < sizeof full.id.Identifier; ++i)
            if (full.id.Identifier[i] != 0) return true;  // an id the listing cannot give whole
        return low == listed.listedId;
    }
};

// The full identity of the open file `file`, or false when it cannot be
// had (a pipe or device, which Wine shows for Unix special files).
bool HandleIdentity(HANDLE file, FileIdentity& identity) {
    FILE_ID_INFO id{};
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id) ||
        !::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
        !::GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard))
        return false;
    identity.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    identity.lastWrite = basic.LastWriteTime;
    identity.change = basic.ChangeTime;
    identity.creation = basic.CreationTime;
    identity.attributes = basic.FileAttributes;
    identity.held = true;
    identity.volume = id.VolumeSerialNumber;
    identity.id = id.FileId;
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
    HANDLE directory = nullptr;  // the Directory's, open while the file is handled
    std::wstring name;
    ScopedHandle lock;  // LockSpoolFile's; given up after the file
    ScopedHandle handle;
    FileIdentity identity;    // as listed or opened: the size read
    FileIdentity checked;     // from the handle, once the letter is to be replaced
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
    HANDLE directory = nullptr;
    ScopedHandle handle;
    std::uint64_t offset = 0;  // where the next byte goes
    bool sparse = false;       // holes are left unwritten
    bool sparseAsked = false;  // the copy was asked to be sparse
    bool committed = false;

    ~State() {
        // Removed through its handle: the name is not looked up again.
        if (committed || !handle) return;
        FILE_DISPOSITION_INFO disposition{TRUE};
        ::SetFileInformationByHandle(handle.get(), FileDispositionInfo, &disposition, sizeof disposition);
    }
};

Replacement::Replacement() : state_(std::make_unique<State>()) {}
Replacement::~Replacement() = default;
Replacement::Replacement(Replacement&&) noexcept = default;
Replacement& Replacement::operator=(Replacement&&) noexcept = default;

SpoolFile OpenSpoolFile(const Directory& directory, const std::string& name) {
    // Others may read the letter and move it away meanwhile, but not write
    // it: from here to its replacement no other program writes it. A
    // reparse point is opened as itself and left alone later. A letter that
    // another program holds in a way that refuses this open is waited for
    // a moment, then left for the next run.
    SpoolFile file;
    SpoolFile::State& state = file.state();
    state.directory = DirectoryHandle(directory);
    state.name = WideName(name);
    NTSTATUS status = 0;
    for (int attempt = 0;; ++attempt) {
        state.handle = OpenRelative(state.directory, state.name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, status);
        // Being deleted by whoever holds it: as good as busy. A folder put
        // in the letter's place since the listing is no letter.
        if (status == kStatusDeletePending || status == kStatusFileIsADirectory) return SpoolFile();
        if (status != kStatusSharingViolation) break;
        if (attempt + 1 == kBusyAttempts) return SpoolFile();
        ::Sleep(kBusyPauseMilliseconds);
    }
    if (!state.handle) RaiseInOutError(StatusCode(status));
    // The listing told the size and the rest; only a file that it did not
    // list is asked. Whatever the listing said, a pipe or device (Wine
    // shows Unix ones as files, and one may be put in a letter's place
    // after the listing) is never read: its read could wait forever.
    if (::GetFileType(state.handle.get()) != FILE_TYPE_DISK) return SpoolFile();
    if (const ListedFile* listed = ListedEntry(directory, name)) {
        state.identity.size = listed->size;
        state.identity.lastWrite = listed->lastWrite;
        state.identity.change = listed->change;
        state.identity.attributes = listed->attributes;
        state.identity.listedId = listed->fileId;
    } else if (!HandleIdentity(state.handle.get(), state.identity)) {
        return SpoolFile();  // no disk file
    }
    state.sparse = (state.identity.attributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
    return file;
}

SpoolPiece ReadSpoolFile(SpoolFile& file, char* buffer, std::size_t size) {
    SpoolFile::State& state = file.state();
    const std::uint64_t limit = state.identity.size;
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
    // Whole blocks of zeros are given as the hole they read as.
    bool zeros = false;
    const std::size_t piece = FirstPiece(state.position, buffer, got, zeros);
    state.position += piece;
    return {piece, zeros};
}

void RewindSpoolFile(SpoolFile& file) {
    file.state().position = 0;
    file.state().dataEnd = 0;
}

void CheckWritable(const Directory& directory, const std::string& name, const SpoolFile& file) {
    (void)directory;
    (void)name;
    // Asked of the handle: what it holds now, however the listing saw it.
    // No disk file, a reparse point, or a letter that changed since it was
    // listed is no refusal: LockSpoolFile leaves it.
    SpoolFile::State& state = file.state();
    if (!HandleIdentity(state.handle.get(), state.checked)) {
        state.checked.held = false;
        return;
    }
    if ((state.checked.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !state.checked.SameAs(state.identity)) return;
    // A read-only letter is refused; so are hidden and system files, which
    // Windows itself keeps an ordinary rewrite from replacing.
    const DWORD refused = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    if ((state.checked.attributes & refused) != 0) RaiseInOutError(ERROR_ACCESS_DENIED);
    if (!AccessAllowsWriting(state.handle.get())) RaiseInOutError(ERROR_ACCESS_DENIED);
}

namespace {

// Takes the identity of the open letter from its handle, once, and tells
// whether it may be replaced: a disk file, no reparse point, and the letter
// that was read.
bool CheckedLetter(SpoolFile::State& state) {
    if (!state.checked.held && !HandleIdentity(state.handle.get(), state.checked)) return false;
    return (state.checked.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && state.checked.SameAs(state.identity);
}

}  // namespace

bool LockSpoolFile(SpoolFile& file) {
    SpoolFile::State& state = file.state();
    if (!CheckedLetter(state)) return false;
    // The lock is a named event of the file's own identity, whose existence
    // says that a corrector run is at this letter. It holds until the
    // letter is done with. Named in the global namespace, so that runs in
    // different sessions (a scheduled one and one by hand) see each other.
    const FileIdentity& identity = state.checked;
    char name[96];
    int length = std::snprintf(name, sizeof name, "Global\\qelm-spool-corrector-%016llx-",
                               static_cast<unsigned long long>(identity.volume));
    for (const BYTE byte : identity.id.Identifier)
        length += std::snprintf(name + length, sizeof name - static_cast<std::size_t>(length), "%02x", byte);
    ScopedHandle lock(::CreateEventA(nullptr, TRUE, FALSE, name));
    if (!lock) {
        // Refused: either another account's run holds the lock, or this one
        // may not create global objects. Only a lock that is there stops it.
        ScopedHandle existing(::OpenEventA(SYNCHRONIZE, FALSE, name));
        return !existing && ::GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS) return false;
    state.lock = std::move(lock);
    return true;
}

namespace {

using GenRandom = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG);

// BCryptGenRandom, from bcrypt.dll in the system directory, loaded at the
// first copy: a run over a terminated spool makes none and loads nothing.
GenRandom RandomGenerator() {
    static const GenRandom generate = [] {
        const HMODULE module = ::LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        const FARPROC found = module != nullptr ? ::GetProcAddress(module, "BCryptGenRandom") : nullptr;
        return reinterpret_cast<GenRandom>(reinterpret_cast<void (*)()>(found));
    }();
    return generate;
}

}  // namespace

Replacement CreateReplacement(const Directory& directory, const std::string& name, const SpoolFile& original) {
    (void)name;
    // The new file carries the letter's owner, group, access control list,
    // attributes, creation time and alternate data streams, where the file
    // system keeps them.
    const FileIdentity& identity = original.state().checked.held ? original.state().checked : original.state().identity;
    const DWORD kept = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD attributes = (identity.attributes & kept) != 0 ? identity.attributes & kept : FILE_ATTRIBUTE_NORMAL;

    Replacement replacement;
    Replacement::State& state = replacement.state();
    state.directory = DirectoryHandle(directory);
    // A name of our own: the process, a sequence number and a random part,
    // created new. A name that is taken (made beforehand by anyone) is a
    // reason to draw another, never to end the run.
    static unsigned sequence = 0;
    for (int attempt = 0; !state.handle; ++attempt) {
        unsigned long long random = 0;
        const GenRandom generate = RandomGenerator();
        if (generate == nullptr ||
            !BCRYPT_SUCCESS(generate(nullptr, reinterpret_cast<PUCHAR>(&random), sizeof random,
                                     BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            RaiseInOutError(ERROR_GEN_FAILURE);
        char unique[64];
        const int length = std::snprintf(unique, sizeof unique, "%lx-%x-%016llx",
                                         static_cast<unsigned long>(::GetCurrentProcessId()), ++sequence, random);
        const std::string temporary =
            std::string(kTemporaryPrefix) + std::string(unique, static_cast<std::size_t>(length));
        NTSTATUS status = 0;
        state.handle = OpenRelative(state.directory, WideName(temporary),
                                    GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC | WRITE_OWNER | DELETE,
                                    FILE_SHARE_DELETE, FILE_CREATE, FILE_NON_DIRECTORY_FILE, status, attributes);
        if (!state.handle && (status != kStatusObjectNameCollision || attempt == 1000))
            RaiseInOutError(StatusCode(status));
    }

    CopyLetterProperties(original.state().handle.get(), state.handle.get());
    return replacement;
}

std::uint64_t RoomForCopy(const Directory& directory) {
    // The space this process may still use there, quotas counted.
    FILE_FS_FULL_SIZE_INFORMATION size{};
    IO_STATUS_BLOCK io{};
    if (::NtQueryVolumeInformationFile(DirectoryHandle(directory), &io, &size, sizeof size,
                                       FileFsFullSizeInformation) < 0)
        return ~std::uint64_t{0};
    const std::uint64_t available = static_cast<std::uint64_t>(size.CallerAvailableAllocationUnits.QuadPart) *
                                    size.SectorsPerAllocationUnit * size.BytesPerSector;
    constexpr std::uint64_t kMargin = std::uint64_t{1} << 20;
    return available > kMargin ? available - kMargin : 0;
}

namespace {

// Whether holes may be left in the copy: it is made sparse at its first
// hole, so that its holes cost no space (a gap in a file that is not sparse
// is filled with zeros on disk); where the file system cannot, the zeros are
// written.
bool HolesAllowed(Replacement::State& state) {
    if (!state.sparseAsked) {
        state.sparseAsked = true;
        DWORD returned = 0;
        state.sparse = ::DeviceIoControl(state.handle.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned,
                                         nullptr) != FALSE;
    }
    return state.sparse;
}

}  // namespace

void WriteReplacement(Replacement& replacement, const char* data, std::size_t size) {
    Replacement::State& state = replacement.state();
    // Only a piece that holds a whole block of zeros makes the copy sparse.
    bool zeros = false;
    const bool holes = (FirstPiece(state.offset, data, size, zeros) < size || zeros) && HolesAllowed(state);
    const int code = WriteLeavingHoles(state.handle.get(), state.offset, data, size, holes);
    if (code != 0) RaiseInOutError(code);
    state.offset += size;
}

void SkipReplacement(Replacement& replacement, std::uint64_t count) {
    Replacement::State& state = replacement.state();
    state.offset += count;
    if (HolesAllowed(state)) {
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

namespace {

// FILE_RENAME_INFORMATION with room for one name.
struct RenameRequest {
    union {
        BOOLEAN replaceIfExists;
        ULONG flags;
    };
    HANDLE rootDirectory;
    ULONG nameLength;
    WCHAR name[256];
};

constexpr FILE_INFORMATION_CLASS kFileRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr FILE_INFORMATION_CLASS kFileRenameInformationEx = static_cast<FILE_INFORMATION_CLASS>(65);
constexpr ULONG kRenameReplaceIfExists = 0x1;
constexpr ULONG kRenamePosixSemantics = 0x2;

// Gives the copy the letter's name, in the letter's directory, replacing
// it: with `posix`, while the letter is still open (held), as Windows 10 can.
NTSTATUS RenameOver(HANDLE copy, HANDLE directory, const std::wstring& name, bool posix) {
    RenameRequest request{};
    request.flags = posix ? kRenameReplaceIfExists | kRenamePosixSemantics : 0;
    if (!posix) request.replaceIfExists = TRUE;
    request.rootDirectory = directory;
    const std::size_t length = std::min(name.size(), std::size(request.name));
    request.nameLength = static_cast<ULONG>(length * sizeof(wchar_t));
    std::memcpy(request.name, name.data(), length * sizeof(wchar_t));
    IO_STATUS_BLOCK io{};
    return ::NtSetInformationFile(copy, &io, &request, sizeof request,
                                  posix ? kFileRenameInformationEx : kFileRenameInformation);
}

// True when the letter's name leads to the letter as it was checked, the
// same file unchanged; asked through an open of its own that refuses no one
// and is closed again at once.
bool NameHoldsLetter(const SpoolFile::State& letter) {
    NTSTATUS status = 0;
    ScopedHandle now = OpenRelative(letter.directory, letter.name, FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                    FILE_NON_DIRECTORY_FILE, status);
    FileIdentity identity;
    return now && HandleIdentity(now.get(), identity) && identity.SameAs(letter.checked);
}

bool Refused(NTSTATUS status) {
    return status == static_cast<NTSTATUS>(0xC0000022) || status == kStatusSharingViolation;  // access denied
}

}  // namespace

void StartReplacementSync(Replacement& replacement, const SpoolFile& original) {
    // The commit flushes the copy itself, with its attributes already set.
    (void)replacement;
    (void)original;
}

bool CommitReplacement(Replacement& replacement, SpoolFile& original) {
    Replacement::State& state = replacement.state();
    SpoolFile::State& letter = original.state();
    if (!::FlushFileBuffers(state.handle.get())) RaiseLastError();

    // The letter, held since it was opened so that nobody could write it,
    // must still be the letter that was read, and its name must still lead
    // to it. It is replaced in one step, so that the name never stands
    // empty and never holds half a letter.
    FileIdentity now;
    if (!CheckedLetter(letter) || !HandleIdentity(letter.handle.get(), now) || !now.SameAs(letter.checked) ||
        !NameHoldsLetter(letter))
        return false;
    // Where the file system can (NTFS on Windows 10), the copy replaces the
    // letter while the letter is still held.
    static bool posixRename = true;
    NTSTATUS status = static_cast<NTSTATUS>(0xC0000002);
    if (posixRename) {
        status = RenameOver(state.handle.get(), letter.directory, letter.name, true);
        if (status < 0 && !Refused(status)) posixRename = false;
    }
    if (!posixRename) {
        // Elsewhere an open file cannot be replaced: the letter is let go
        // and checked again by its name just before the rename.
        letter.handle.Reset();
        status = NameHoldsLetter(letter) ? RenameOver(state.handle.get(), letter.directory, letter.name, false)
                                          : static_cast<NTSTATUS>(0xC0000022);
    }
    // Another program holds the letter open in a way that refuses the
    // replacement (a reader that does not share deletion): it is waited
    // for a moment, then the letter is left for the next run.
    for (int attempt = 1; status < 0 && Refused(status) && attempt < kBusyAttempts; ++attempt) {
        ::Sleep(kBusyPauseMilliseconds);
        if (!NameHoldsLetter(letter)) return false;
        status = RenameOver(state.handle.get(), letter.directory, letter.name, posixRename);
    }
    if (status < 0) {
        if (Refused(status)) return false;
        RaiseInOutError(StatusCode(status));
    }
    state.committed = true;
    return true;
}

// The share mode of OpenSpoolFile is all that it holds, and only while open.
SpoolFile OpenSpoolFileToLook(const Directory& directory, const std::string& name) {
    return OpenSpoolFile(directory, name);
}

void ForgetCopyOfLetter(const SpoolFile& file) { (void)file; }

std::size_t DescriptorsClosingAfterCommit() { return 0; }

bool SpoolFileBusy(const SpoolFile& file) {
    (void)file;
    return false;
}

}  // namespace platform
