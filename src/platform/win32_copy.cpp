#include "platform/win32_copy.h"

#include <winioctl.h>  // needs windows.h first
#include <winternl.h>  // the same

#include <cstring>
#include <string_view>
#include <vector>

namespace platform {

namespace {

// Raises the failure of a call that returned its error code.
void RaiseIfFailed(DWORD error) {
    if (error != ERROR_SUCCESS) RaiseInOutError(static_cast<int>(error));
}

// The parts asked for of the security descriptor of `file`, self-relative;
// empty when the file system keeps no security (FAT).
std::vector<char> SecurityOf(HANDLE file, SECURITY_INFORMATION parts) {
    std::vector<char> descriptor(1024);
    for (;;) {
        DWORD needed = 0;
        if (::GetKernelObjectSecurity(file, parts, descriptor.data(), static_cast<DWORD>(descriptor.size()), &needed))
            return descriptor;
        const DWORD error = ::GetLastError();
        if (error == ERROR_INSUFFICIENT_BUFFER && needed > descriptor.size()) {
            descriptor.resize(needed);
            continue;
        }
        if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return {};
        RaiseIfFailed(error);
    }
}

// Whether two descriptors have the same owner, or the same group, DACL and
// DACL protection.
bool SameOwner(const std::vector<char>& a, const std::vector<char>& b) {
    PSID ownerA = nullptr;
    PSID ownerB = nullptr;
    BOOL defaulted = FALSE;
    ::GetSecurityDescriptorOwner(const_cast<char*>(a.data()), &ownerA, &defaulted);
    ::GetSecurityDescriptorOwner(const_cast<char*>(b.data()), &ownerB, &defaulted);
    return ownerA != nullptr && ownerB != nullptr && ::EqualSid(ownerA, ownerB);
}

bool SameGroupAndAccess(const std::vector<char>& a, const std::vector<char>& b) {
    auto parts = [](const std::vector<char>& descriptor, PSID& group, PACL& dacl, BOOL& present,
                    SECURITY_DESCRIPTOR_CONTROL& control) {
        auto* sd = const_cast<char*>(descriptor.data());
        BOOL defaulted = FALSE;
        DWORD revision = 0;
        ::GetSecurityDescriptorGroup(sd, &group, &defaulted);
        ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
        ::GetSecurityDescriptorControl(sd, &control, &revision);
    };
    PSID groupA = nullptr, groupB = nullptr;
    PACL daclA = nullptr, daclB = nullptr;
    BOOL presentA = FALSE, presentB = FALSE;
    SECURITY_DESCRIPTOR_CONTROL controlA = 0, controlB = 0;
    parts(a, groupA, daclA, presentA, controlA);
    parts(b, groupB, daclB, presentB, controlB);
    const bool sameGroup = groupA == nullptr ? groupB == nullptr : groupB != nullptr && ::EqualSid(groupA, groupB);
    const bool sameDacl = presentA == presentB && (daclA == nullptr) == (daclB == nullptr) &&
                          (daclA == nullptr || (daclA->AclSize == daclB->AclSize &&
                                                std::memcmp(daclA, daclB, daclA->AclSize) == 0));
    return sameGroup && sameDacl && (controlA & SE_DACL_PROTECTED) == (controlB & SE_DACL_PROTECTED);
}

// Sets the owner of `copy` to that of `descriptor`. Another account as owner
// takes the restore privilege (held by SYSTEM and administrators, off by
// default), which is switched on for this call only.
DWORD SetOwner(HANDLE copy, std::vector<char>& descriptor) {
    if (::SetKernelObjectSecurity(copy, OWNER_SECURITY_INFORMATION, descriptor.data())) return ERROR_SUCCESS;
    const DWORD error = ::GetLastError();
    if (error != ERROR_INVALID_OWNER) return error;
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) return error;
    ScopedHandle token(raw);
    TOKEN_PRIVILEGES restore{};
    restore.PrivilegeCount = 1;
    restore.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!::LookupPrivilegeValueA(nullptr, SE_RESTORE_NAME, &restore.Privileges[0].Luid)) return error;
    TOKEN_PRIVILEGES before{};
    DWORD beforeSize = sizeof before;
    if (!::AdjustTokenPrivileges(token.get(), FALSE, &restore, sizeof before, &before, &beforeSize) ||
        ::GetLastError() == ERROR_NOT_ALL_ASSIGNED)
        return error;
    const DWORD result = ::SetKernelObjectSecurity(copy, OWNER_SECURITY_INFORMATION, descriptor.data())
                             ? ERROR_SUCCESS
                             : ::GetLastError();
    ::AdjustTokenPrivileges(token.get(), FALSE, &before, 0, nullptr, nullptr);
    return result;
}

// The letter's owner, group and DACL, set on the copy only where they
// differ: a file system that shows its files' permission bits as a DACL
// (Wine's) takes a DACL set on a file back to bits that need not be those
// the letter has, so an equal one is left alone. The security functions
// that recompute inherited entries from the folder are not used: the copy
// lies in the letter's folder, and the letter's DACL already holds what it
// inherits from there.
void CopySecurity(HANDLE letter, HANDLE copy) {
    std::vector<char> letterSecurity = SecurityOf(letter, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                              DACL_SECURITY_INFORMATION);
    if (letterSecurity.empty()) return;
    const std::vector<char> copySecurity = SecurityOf(copy, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                                DACL_SECURITY_INFORMATION);
    if (copySecurity.empty()) return;
    if (!SameOwner(letterSecurity, copySecurity)) RaiseIfFailed(SetOwner(copy, letterSecurity));
    if (SameGroupAndAccess(letterSecurity, copySecurity)) return;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(letterSecurity.data(), &control, &revision);
    const SECURITY_INFORMATION protection =
        (control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
    if (!::SetKernelObjectSecurity(copy, GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | protection,
                                   letterSecurity.data()))
        RaiseLastError();
}

// The attributes that a copy keeps; read-only, hidden and system letters are
// never corrected, and sparse and compressed are states of the data.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The letter's kept attributes, its creation time and, where the file
// system compresses files, its compression. Attributes are set only where
// they differ: Wine turns a change of attributes into permission bits.
void CopyAttributesAndTimes(HANDLE letter, HANDLE copy) {
    FILE_BASIC_INFO from{};
    FILE_BASIC_INFO to{};
    if (!::GetFileInformationByHandleEx(letter, FileBasicInfo, &from, sizeof from) ||
        !::GetFileInformationByHandleEx(copy, FileBasicInfo, &to, sizeof to))
        RaiseLastError();
    FILE_BASIC_INFO change{};  // zeros: left as they are
    if ((from.FileAttributes & kKeptAttributes) != (to.FileAttributes & kKeptAttributes)) {
        change.FileAttributes = from.FileAttributes & kKeptAttributes;
        if (change.FileAttributes == 0) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    if (from.CreationTime.QuadPart != to.CreationTime.QuadPart) change.CreationTime = from.CreationTime;
    if ((change.FileAttributes != 0 || change.CreationTime.QuadPart != 0) &&
        !::SetFileInformationByHandle(copy, FileBasicInfo, &change, sizeof change))
        RaiseLastError();
    if ((from.FileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0 && (to.FileAttributes & FILE_ATTRIBUTE_COMPRESSED) == 0) {
        USHORT format = COMPRESSION_FORMAT_DEFAULT;
        DWORD returned = 0;
        // A file system that cannot compress stores the copy as it is.
        ::DeviceIoControl(copy, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned, nullptr);
    }
}

// The stream `name` (":name:$DATA") of the open file `file`, opened through
// that file's handle, never by a path.
ScopedHandle OpenStream(HANDLE file, std::wstring_view name, ACCESS_MASK access, ULONG disposition) {
    UNICODE_STRING unicodeName{};
    unicodeName.Buffer = const_cast<PWSTR>(name.data());
    unicodeName.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    unicodeName.MaximumLength = unicodeName.Length;
    OBJECT_ATTRIBUTES attributes{};
    InitializeObjectAttributes(&attributes, &unicodeName, 0, file, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE stream = nullptr;
    const NTSTATUS status =
        ::NtCreateFile(&stream, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ,
                       disposition, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    if (status < 0) RaiseIfFailed(::RtlNtStatusToDosError(status));
    return ScopedHandle(stream);
}

// The letter's alternate data streams, byte for byte. A file system
// without streams (FAT; Wine) lists none.
void CopyStreams(HANDLE letter, HANDLE copy) {
    std::vector<char> listing(4096);
    for (;;) {
        if (::GetFileInformationByHandleEx(letter, FileStreamInfo, listing.data(), static_cast<DWORD>(listing.size())))
            break;
        const DWORD error = ::GetLastError();
        if (error == ERROR_MORE_DATA && listing.size() < (64u << 20)) {
            listing.resize(listing.size() * 2);
            continue;
        }
        // No stream at all, or a file system that does not tell.
        if (error == ERROR_HANDLE_EOF || error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
            error == ERROR_INVALID_FUNCTION)
            return;
        RaiseIfFailed(error);
    }
    constexpr std::wstring_view kDataSuffix = L":$DATA";
    std::vector<char> buffer;
    for (std::size_t at = 0;;) {
        const auto* entry = reinterpret_cast<const FILE_STREAM_INFO*>(listing.data() + at);
        const std::wstring_view name(entry->StreamName, entry->StreamNameLength / sizeof(wchar_t));
        // "::$DATA" is the letter's content itself.
        if (name.size() > kDataSuffix.size() + 1 && name.ends_with(kDataSuffix)) {
            ScopedHandle from = OpenStream(letter, name, FILE_READ_DATA, FILE_OPEN);
            ScopedHandle to = OpenStream(copy, name, FILE_WRITE_DATA, FILE_CREATE);
            buffer.resize(1 << 16);
            for (;;) {
                DWORD got = 0;
                if (!::ReadFile(from.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
                    RaiseLastError();
                if (got == 0) break;
                const int code = WriteAll(to.get(), buffer.data(), got);
                if (code != 0) RaiseInOutError(code);
            }
        }
        if (entry->NextEntryOffset == 0) break;
        at += entry->NextEntryOffset;
    }
}

}  // namespace

namespace {

bool AllZero(const char* block) { return block[0] == '\0' && std::memcmp(block, block + 1, kZeroBlock - 1) == 0; }

// The distance from `offset` to the next block boundary.
std::size_t ToBlock(std::uint64_t offset) {
    return static_cast<std::size_t>((kZeroBlock - offset % kZeroBlock) % kZeroBlock);
}

}  // namespace

std::size_t FirstPiece(std::uint64_t offset, const char* data, std::size_t size, bool& zeros) {
    // Text fails the test at its first byte.
    zeros = false;
    std::size_t at = ToBlock(offset);
    while (at + kZeroBlock <= size && !AllZero(data + at)) at += kZeroBlock;
    if (at + kZeroBlock > size) return size;  // no whole block of zeros
    if (at != 0) return at;
    while (at + kZeroBlock <= size && AllZero(data + at)) at += kZeroBlock;
    zeros = true;
    return at;
}

int WriteLeavingHoles(HANDLE file, std::uint64_t offset, const char* data, std::size_t size, bool holes) {
    if (!holes) return WriteAll(file, data, size);
    // The bytes from `run` on are still to be written.
    std::size_t run = 0;
    for (std::size_t at = ToBlock(offset); at + kZeroBlock <= size; at += kZeroBlock) {
        if (!AllZero(data + at)) continue;
        if (const int code = WriteAll(file, data + run, at - run); code != 0) return code;
        LARGE_INTEGER block{};
        block.QuadPart = static_cast<LONGLONG>(kZeroBlock);
        if (!::SetFilePointerEx(file, block, nullptr, FILE_CURRENT)) return LastErrorCode();
        run = at + kZeroBlock;
    }
    return WriteAll(file, data + run, size - run);
}

void CopyLetterProperties(HANDLE letter, HANDLE copy) {
    CopySecurity(letter, copy);
    CopyAttributesAndTimes(letter, copy);
    CopyStreams(letter, copy);
}

}  // namespace platform
