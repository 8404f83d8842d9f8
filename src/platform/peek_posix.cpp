// Looking at letters and processes on Linux, read-only: statx(2), /proc.
#include "platform/peek.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix_common.h"

namespace platform {

namespace {

// Joins seconds and nanoseconds into one count: 2 s and 5 ns give 2000000005.
std::int64_t Nanoseconds(const statx_timestamp& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A file with either attribute cannot be rewritten in place, nor can the entries of a folder that
// has one.
constexpr std::uint64_t kUnchangeable = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;

// A bit counts only where the mask says the file system reports it; unreported bits are ignored.
bool Unchangeable(const struct statx& status) {
    return (status.stx_attributes & status.stx_attributes_mask & kUnchangeable) != 0;
}

// The path that a descriptor stands for, "" when it cannot be told.
std::string PathOfDescriptor(int fd) {
    // Each entry of /proc/self/fd is a link whose target is the descriptor's path.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[PATH_MAX];
    // readlink writes no terminating NUL; a result that fills the buffer may be cut short, so it
    // is taken as unknown, like a failure.
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<std::size_t>(length));
}

// The empty name, ".", ".." and entries such as "self" are not all digits, so they are skipped.
bool AllDigits(const char* name) {
    if (*name == '\0') return false;
    for (; *name != '\0'; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

// The leases and flock locks of /proc/locks: "1: LEASE  ACTIVE    WRITE
// 1234 08:02:131073 0 EOF"; lines of waiters ("1: -> FLOCK ...") are not
// held locks.
void ReadLocks(OpenFiles& files) {
    // The "e" mode opens it close-on-exec; without /proc/locks the sets stay empty.
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return;
    char line[512];
    const pid_t self = ::getpid();
    while (std::fgets(line, sizeof line, locks) != nullptr) {
        char kind[16] = {};
        char mode[16] = {};
        char access[16] = {};
        long pid = 0;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long inode = 0;
        // A waiter line reads "->" as the kind, "FLOCK" as the mode and "ADVISORY" as the access,
        // then fails on "WRITE" as the pid; with fewer than 7 fields it is skipped.
        if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &major, &minor,
                        &inode) != 7)
            continue;
        // This process's own leases and locks are left out.
        if (pid == self) continue;
        // The hex major and minor go through makedev, so keys match the (device, inode) that
        // InspectLetter and LookAtOpenFiles give.
        const OpenFiles::Key key{makedev(major, minor), inode};
        // Only leases and flock locks are kept; POSIX record locks and other kinds are ignored.
        if (std::strcmp(kind, "LEASE") == 0) files.leased.insert(key);
        if (std::strcmp(kind, "FLOCK") == 0) files.locked.insert(key);
    }
    std::fclose(locks);
}

}  // namespace

LetterStatus InspectLetter(const Directory& directory, const std::string& name) {
    LetterStatus letter;
    struct statx status {};
    const unsigned wanted = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
    // AT_SYMLINK_NOFOLLOW looks at a link itself, AT_NO_AUTOMOUNT triggers no mount; on failure
    // the letter stays Gone.
    if (::statx(DirectoryDescriptor(directory), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, wanted,
                &status) != 0)
        return letter;
    const mode_t mode = status.stx_mode;
    // A mode of no known type also counts as Gone.
    letter.kind = S_ISREG(mode)                     ? NameKind::File
                  : S_ISLNK(mode)                   ? NameKind::Link
                  : S_ISFIFO(mode)                  ? NameKind::Fifo
                  : S_ISCHR(mode) || S_ISBLK(mode)  ? NameKind::Device
                  : S_ISSOCK(mode)                  ? NameKind::Socket
                  : S_ISDIR(mode)                   ? NameKind::Directory
                                                    : NameKind::Gone;
    letter.size = status.stx_size;
    letter.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    letter.inode = status.stx_ino;
    letter.modified = Nanoseconds(status.stx_mtime);
    letter.changed = Nanoseconds(status.stx_ctime);
    // As the corrector judges it: nobody may write it, root included.
    letter.readOnly = (mode & 0222) == 0;
    letter.unchangeable = Unchangeable(status);
    if (!letter.unchangeable) {
        struct statx folder {};
        // The open folder itself, through its descriptor and an empty path; on failure it counts
        // as changeable.
        if (::statx(DirectoryDescriptor(directory), "", AT_EMPTY_PATH, STATX_TYPE, &folder) == 0)
            letter.unchangeable = Unchangeable(folder);
    }
    return letter;
}

OpenFiles LookAtLocks() {
    OpenFiles files;
    // Without /proc nothing can be seen: visible stays false.
    if (::access("/proc/self/fd", F_OK) != 0) return files;
    files.visible = true;
    // Without root, other users' processes do not show their descriptors.
    files.complete = ::geteuid() == 0;
    ReadLocks(files);
    return files;
}

void LookAtOpenFiles(OpenFiles& files) {
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return;
    const std::string self = std::to_string(::getpid());
    while (const dirent* process = ::readdir(processes)) {
        // The processes are the all-digit names in /proc; this one is skipped.
        if (!AllDigits(process->d_name) || self == process->d_name) continue;
        const std::string fdDir = std::string("/proc/") + process->d_name + "/fd";
        DIR* descriptors = ::opendir(fdDir.c_str());
        if (descriptors == nullptr) {
            // Gone meanwhile, or another user's process seen without root.
            if (errno == EACCES || errno == EPERM) files.complete = false;
            continue;
        }
        while (const dirent* descriptor = ::readdir(descriptors)) {
            // Skips "." and "..".
            if (!AllDigits(descriptor->d_name)) continue;
            // stat follows the descriptor's link to the open file itself,
            // without opening it.
            struct stat status {};
            // On failure, such as a descriptor closed meanwhile, it is skipped.
            if (::fstatat(::dirfd(descriptors), descriptor->d_name, &status, 0) != 0) continue;
            // Only regular files are recorded, keyed as st_dev and st_ino give them.
            if (S_ISREG(status.st_mode)) files.open.insert({status.st_dev, status.st_ino});
        }
        ::closedir(descriptors);
    }
    ::closedir(processes);
}

std::string RelativeDirectory(const Directory& directory, const std::string& root) {
    // The resolved root is kept between calls and resolved again only when the root given changes
    // or none was resolved.
    static std::string rootPath;
    static std::string rootGiven;
    if (rootGiven != root || rootPath.empty()) {
        // realpath resolves links as /proc does; where it fails, the root is compared as given.
        char* resolved = ::realpath(root.c_str(), nullptr);
        rootPath = resolved != nullptr ? resolved : root;
        std::free(resolved);
        rootGiven = root;
    }
    const std::string path = PathOfDescriptor(DirectoryDescriptor(directory));
    if (path == rootPath) return {};
    if (path.size() > rootPath.size() && path.compare(0, rootPath.size(), rootPath) == 0 &&
        path[rootPath.size()] == '/')
        return path.substr(rootPath.size() + 1);
    return path;
}

}  // namespace platform
