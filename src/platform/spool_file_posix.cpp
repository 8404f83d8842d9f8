// Spool files on POSIX systems (Linux): reading a letter and replacing it by
// its corrected copy. Only generic POSIX and Linux calls belong here.
#include "platform/spool_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "platform/directory.h"
#include "platform/posix_common.h"

namespace platform {

namespace {

// The identity of a file as fstat gives it: what must not have changed
// between the reading of a spool file and its replacement.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
};

Identity IdentityOf(const struct stat& status) {
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

bool operator==(const Identity& a, const Identity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

// Writes all of [data, data + size) to `fd`, however many calls it takes.
void WriteAll(int fd, const char* data, std::size_t size) {
    while (size != 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            RaiseErrno(errno);
        }
        if (written == 0) RaiseErrno(EIO);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Something to tell temporary names apart that others cannot guess.
std::uint64_t RandomNumber() {
    std::uint64_t number = 0;
    if (::getrandom(&number, sizeof number, GRND_NONBLOCK) != sizeof number) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        number = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30);
    }
    return number;
}

}  // namespace

struct SpoolFile::State {
    Fd fd;
    off_t position = 0;
    bool atEnd = false;
    Identity identity;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
};

SpoolFile::SpoolFile() : state_(std::make_unique<State>()) {}
SpoolFile::~SpoolFile() = default;
SpoolFile::SpoolFile(SpoolFile&&) noexcept = default;
SpoolFile& SpoolFile::operator=(SpoolFile&&) noexcept = default;
SpoolFile::operator bool() const { return state_ && state_->fd; }

struct Replacement::State {
    const Directory* directory = nullptr;  // outlives the replacement
    std::string name;                       // the original's name
    std::string temporary;                  // the copy's name while it exists
    Fd fd;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        // Not committed: the copy goes, the original was never touched.
        if (!temporary.empty()) ::unlinkat(DirectoryDescriptor(*directory), temporary.c_str(), 0);
    }
};

Replacement::Replacement() : state_(std::make_unique<State>()) {}
Replacement::~Replacement() = default;
Replacement::Replacement(Replacement&&) noexcept = default;
Replacement& Replacement::operator=(Replacement&&) noexcept = default;

namespace {

// openat(2) on a spool file. A file that another corrector run holds a
// lease on, for the instant of its rename, refuses a non-blocking open with
// EWOULDBLOCK (and the attempt breaks that lease, so the other run leaves
// the letter to this one): it is tried again for a few milliseconds.
int OpenSpoolEntry(int directory, const std::string& name, int flags) {
    for (int attempt = 0;; ++attempt) {
        const int fd = ::openat(directory, name.c_str(), flags);
        if (fd >= 0 || errno != EWOULDBLOCK || attempt == 50) return fd;
        ::usleep(1000);
    }
}

}  // namespace

SpoolFile OpenSpoolFile(const Directory& directory, const std::string& name) {
    SpoolFile file;
    SpoolFile::State& state = file.state();
    // O_NONBLOCK: a FIFO put in the file's place must not hang the run.
    state.fd = Fd(OpenSpoolEntry(DirectoryDescriptor(directory), name,
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!state.fd) {
        // A link (ELOOP), a socket or a device without a driver: not a file.
        // EWOULDBLOCK still: someone holds a lease on the letter; it is left
        // for the next run.
        if (errno == ELOOP || errno == ENXIO || errno == ENODEV || errno == EWOULDBLOCK) return file;
        RaiseErrno(errno);
    }
    struct stat status {};
    if (::fstat(state.fd.get(), &status) != 0) RaiseErrno(errno);
    if (!S_ISREG(status.st_mode)) {
        state.fd.Reset();
        return file;
    }
    state.identity = IdentityOf(status);
    state.owner = status.st_uid;
    state.group = status.st_gid;
    state.mode = status.st_mode & 07777;
    return file;
}

std::size_t ReadSpoolFile(SpoolFile& file, char* buffer, std::size_t size) {
    SpoolFile::State& state = file.state();
    if (state.atEnd) return 0;
    for (;;) {
        const ssize_t got = ::pread(state.fd.get(), buffer, size, state.position);
        if (got >= 0) {
            state.position += got;
            // A short read that reaches the size the file had when opened is
            // its end: the read that would only say so is saved.
            state.atEnd = static_cast<std::size_t>(got) < size && state.position >= state.identity.size;
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) RaiseErrno(errno);
    }
}

void RewindSpoolFile(SpoolFile& file) {
    file.state().position = 0;
    file.state().atEnd = false;
}

void CheckWritable(const Directory& directory, const std::string& name, const SpoolFile& file) {
    // A letter that nobody may write is read-only, for root as well, whose
    // open for writing would succeed: it is refused, never replaced.
    if ((file.state().mode & 0222) == 0) RaiseInOutError(kCodeAccessDenied);
    // Opened for writing and closed at once: no byte of it changes.
    Fd fd(OpenSpoolEntry(DirectoryDescriptor(directory), name,
                         O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // EWOULDBLOCK still: a lease, not a refusal; the commit will not get the
    // lease either, and the letter is left for the next run.
    if (!fd && errno != EWOULDBLOCK) RaiseErrno(errno);
}

bool LockSpoolFile(SpoolFile& file) {
    // Another corrector run takes the same lock before it replaces a letter.
    if (::flock(file.state().fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
    // A file system without locks cannot be shared this way; go on.
    return errno != EWOULDBLOCK;
}

Replacement CreateReplacement(const Directory& directory, const std::string& name, const SpoolFile& original) {
    (void)original;
    static std::uint64_t counter = 0;
    Replacement replacement;
    Replacement::State& state = replacement.state();
    state.directory = &directory;
    state.name = name;
    for (int attempt = 0;; ++attempt) {
        const std::string temporary = std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-" +
                                      std::to_string(++counter) + "-" + std::to_string(RandomNumber());
        // Exclusive: an entry that someone planted under the name is never
        // opened, let alone followed.
        const int fd = ::openat(DirectoryDescriptor(directory), temporary.c_str(),
                                O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            state.fd = Fd(fd);
            state.temporary = temporary;
            break;
        }
        if (errno != EEXIST || attempt == 100) RaiseErrno(errno);
    }
    return replacement;
}

void WriteReplacement(Replacement& replacement, const char* data, std::size_t size) {
    // The line engine hands its output over in large pieces already.
    WriteAll(replacement.state().fd.get(), data, size);
}

namespace {

// Gives the copy the original's extended attributes (POSIX ACLs and
// security labels among them). Where the file system has none, or the
// process may not set a namespace, the copy goes without. An access ACL that
// the copy inherited from the directory but the original lacks is removed:
// it would let others read the letter.
void CopyExtendedAttributes(int from, int to) {
    auto ignorable = [](int error) { return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM; };
    constexpr std::string_view kAccessAcl = "system.posix_acl_access";
    std::vector<char> names;
    for (int attempt = 0;; ++attempt) {
        ssize_t size = ::flistxattr(from, nullptr, 0);
        if (size > 0) {
            names.resize(static_cast<std::size_t>(size));
            size = ::flistxattr(from, names.data(), names.size());
        }
        if (size >= 0) {
            names.resize(static_cast<std::size_t>(size));
            break;
        }
        if (ignorable(errno)) return;
        if (errno != ERANGE || attempt == 10) RaiseErrno(errno);  // grew meanwhile: ask again
    }
    bool accessAcl = false;
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.data() + at;
        const std::size_t length = ::strnlen(name, names.size() - at);
        at += length + 1;
        if (length == 0 || at > names.size()) continue;
        if (name == kAccessAcl) accessAcl = true;
        // An attribute removed meanwhile (ENODATA) or not for the process to
        // read is skipped; one that grew meanwhile (ERANGE) is asked again.
        ssize_t got = -1;
        for (int attempt = 0; got < 0; ++attempt) {
            ssize_t size = ::fgetxattr(from, name, nullptr, 0);
            if (size >= 0) {
                value.resize(static_cast<std::size_t>(size));
                got = size = ::fgetxattr(from, name, value.data(), value.size());
            }
            if (size >= 0) break;
            if (errno == ENODATA || ignorable(errno)) break;
            if (errno != ERANGE || attempt == 10) RaiseErrno(errno);
        }
        if (got < 0) continue;
        if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) != 0 && !ignorable(errno))
            RaiseErrno(errno);
    }
    if (!accessAcl && ::fremovexattr(to, kAccessAcl.data()) != 0 && errno != ENODATA && !ignorable(errno))
        RaiseErrno(errno);
}

}  // namespace

bool CommitReplacement(Replacement& replacement, SpoolFile& original) {
    Replacement::State& state = replacement.state();
    const SpoolFile::State& source = original.state();

    // The original's owner, group, attributes and permission bits, set after
    // the last write, since writing clears set-id bits and capabilities, and
    // the bits after the owner for the same reason.
    const int fd = state.fd.get();
    if (::fchown(fd, source.owner, source.group) != 0) {
        if (errno != EPERM || ::geteuid() == 0) RaiseErrno(errno);
        // Not root: the owner may already be right, and the group may be one
        // the process belongs to. A letter whose owner or group the copy
        // cannot keep is not replaced: the server could lose access to it.
        if (::fchown(fd, static_cast<uid_t>(-1), source.group) != 0 && errno != EPERM) RaiseErrno(errno);
        struct stat copy {};
        if (::fstat(fd, &copy) != 0) RaiseErrno(errno);
        if (copy.st_uid != source.owner || copy.st_gid != source.group) RaiseInOutError(kCodeAccessDenied);
    }
    CopyExtendedAttributes(source.fd.get(), fd);
    if (::fchmod(fd, source.mode) != 0) RaiseErrno(errno);
    if (::fsync(fd) != 0) RaiseErrno(errno);
    if (::close(state.fd.Release()) != 0) RaiseErrno(errno);

    // A write lease is granted only while no other process has the letter
    // open. A writer that keeps it open between its writes (the server
    // delivering it in pieces) would otherwise go on writing into the old
    // file once the copy has taken its name, so such a letter is left for
    // the next run. While the lease is held, anyone opening the letter waits
    // for the rename; one already waiting breaks the lease, and the letter
    // is left to it. Where leases cannot be had (EINVAL, EACCES), the
    // identity check alone remains.
    static const bool ignoreBreaks = ::signal(SIGIO, SIG_IGN) != SIG_ERR;  // the break is asked for below
    (void)ignoreBreaks;
    const int readFd = source.fd.get();
    bool leased = false;
    for (int attempt = 0;; ++attempt) {
        leased = ::fcntl(readFd, F_SETLEASE, F_WRLCK) == 0;
        if (leased || (errno != EAGAIN && errno != EBUSY)) break;
        // Someone has the letter open. A reader that is about to close it
        // (another run that found the letter locked) is given a moment.
        if (attempt == 20) return false;
        ::usleep(1000);
    }

    // The file that was read must still be the one under its name, with the
    // bytes that were read: a change since then is left for the next run.
    struct stat opened {};
    struct stat named {};
    const int dirfd = DirectoryDescriptor(*state.directory);
    if (::fstat(readFd, &opened) != 0 ||
        ::fstatat(dirfd, state.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(IdentityOf(opened) == source.identity) || !(IdentityOf(named) == source.identity))
        return false;  // the copy is removed with the replacement
    if (leased && ::fcntl(readFd, F_GETLEASE) != F_WRLCK) return false;

    if (::renameat(dirfd, state.temporary.c_str(), dirfd, state.name.c_str()) != 0) RaiseErrno(errno);
    state.temporary.clear();
    NoteRename(*state.directory);
    return true;
}

}  // namespace platform
