// Spool files on POSIX systems (Linux): reading a letter and replacing it by
// its corrected copy. Only generic POSIX and Linux calls belong here.
#include "platform/spool_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/directory.h"
#include "platform/file_sync.h"
#include "platform/posix_common.h"

namespace platform {

namespace {

// The identity of a file as fstat gives it: what must not have changed
// between the reading of a spool file and its replacement. The change time
// moves with every change of owner, mode, ACL, attributes or links, which
// are compared as well.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    nlink_t links = 0;
};

Identity IdentityOf(const struct stat& status) {
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim,
            status.st_mode, status.st_uid, status.st_gid, status.st_nlink};
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Everything but the change time, which a rename moves.
bool SameFile(const Identity& a, const Identity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && SameTime(a.modified, b.modified) &&
           a.mode == b.mode && a.owner == b.owner && a.group == b.group && a.links == b.links;
}

bool operator==(const Identity& a, const Identity& b) { return SameFile(a, b) && SameTime(a.changed, b.changed); }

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

// The inode flags of a file or directory (chattr), 0 where the file system
// keeps none.
int InodeFlags(int fd) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return 0;
    return flags;
}

}  // namespace

struct SpoolFile::State {
    Fd fd;
    off_t position = 0;
    bool sparse = false;  // fewer blocks than bytes: holes are looked for
    off_t dataEnd = 0;    // where the data found at the position ends
    Identity identity;
    bool busy = false;    // running, or held under a lease: left for later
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
    // The copy itself, open until the replacement goes, so that its inode
    // cannot be freed and given to another file: what a name holds is told
    // by comparing it with this, never by the name alone.
    Fd pin;
    dev_t device = 0;
    ino_t inode = 0;
    off_t offset = 0;                       // where the next byte goes
    bool tooLarge = false;                  // beyond the file system's largest file, or no
                                            // copy to be had: the letter stays
    bool syncStarted = false;               // StartReplacementSync gave it its attributes
    FileSync sync;                          // its sync while in flight; waited for before fd closes

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        // Not committed: the copy goes, the original was never touched. What
        // the copy's name holds now is removed only if it is still the copy:
        // the user whose folder it is may have put a file of their own there.
        if (!temporary.empty() && NameHoldsCopy(temporary))
            ::unlinkat(DirectoryDescriptor(*directory), temporary.c_str(), 0);
    }

    // Whether `entry` in the directory is the copy (not followed if a link).
    bool NameHoldsCopy(const std::string& entry) const {
        struct stat status {};
        return ::fstatat(DirectoryDescriptor(*directory), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
               status.st_dev == device && status.st_ino == inode;
    }
};

Replacement::Replacement() : state_(std::make_unique<State>()) {}
Replacement::~Replacement() = default;
Replacement::Replacement(Replacement&&) noexcept = default;
Replacement& Replacement::operator=(Replacement&&) noexcept = default;

namespace {

// Blocks of this size that hold only 0x00 are not written: a hole in the
// letter stays a hole in its copy, as a sparse copy with cp keeps it.
constexpr off_t kHoleBlock = 4096;

bool AllZero(const char* block) {
    return block[0] == '\0' && std::memcmp(block, block + 1, static_cast<std::size_t>(kHoleBlock) - 1) == 0;
}

// openat(2) on a spool file. On a FUSE file system served by path, an open
// whose lookup came before a rename over the name (another run's, or the
// server's) and whose open came after it fails with ENOENT although the name
// leads to a file: it is tried again at once, so that ENOENT means a name
// that leads nowhere. Nothing else is tried twice: a file that someone
// holds a lease on (EWOULDBLOCK) is not waited for.
int OpenSpoolEntry(int directory, const std::string& name, int flags) {
    for (int missing = 0;; ++missing) {
        const int fd = ::openat(directory, name.c_str(), flags);
        if (fd >= 0 || errno != ENOENT || missing == 3) return fd;
    }
}

// Whether a failed open of a letter for reading (errno `error`) leaves the
// letter for the next run rather than ending the run: what the letter's
// owner can bring about, and what is no regular file. The entry went since
// the listing (ENOENT); someone holds a lease on it (EWOULDBLOCK); its
// folder's encryption key was removed (ENOKEY); a link (ELOOP), a socket or
// a device without a driver (ENXIO, ENODEV). A refusal (EACCES, EPERM)
// still ends the run, as does any failure of the device or of the run.
bool LeftAtOpen(int error) {
    return error == ENOENT || error == EWOULDBLOCK || error == ENOKEY || error == ELOOP || error == ENXIO ||
           error == ENODEV;
}

}  // namespace

namespace {

// OpenSpoolFile, with the corrector's lock where `lock` is set.
SpoolFile OpenSpoolFileLocked(const Directory& directory, const std::string& name, bool lock) {
    SpoolFile file;
    SpoolFile::State& state = file.state();
    // O_NONBLOCK: a FIFO put in the file's place must not hang the run.
    state.fd = Fd(OpenSpoolEntry(DirectoryDescriptor(directory), name,
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!state.fd) {
        if (errno == EWOULDBLOCK) state.busy = true;  // leased: another run at its rename, or the owner
        if (LeftAtOpen(errno)) return file;
        RaiseErrno(errno);
    }
    struct stat status {};
    if (::fstat(state.fd.get(), &status) != 0) RaiseErrno(errno);
    if (!S_ISREG(status.st_mode)) {
        state.fd.Reset();
        return file;
    }
    // The corrector's own lock, taken before the letter is read and held
    // until it is closed: another corrector run that holds it is handling
    // this letter, and this run lets go of it at once, so that the other's
    // look at who else has the letter open finds nobody. (A file system
    // without locks cannot be shared this way; go on.)
    if (lock && ::flock(state.fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        state.fd.Reset();
        return file;
    }
    state.identity = IdentityOf(status);
    // A file that uses fewer blocks than its size has holes, which are
    // skipped rather than read; any other file is read straight through.
    state.sparse = status.st_blocks < status.st_size / 512;
    return file;
}

}  // namespace

SpoolFile OpenSpoolFile(const Directory& directory, const std::string& name) {
    return OpenSpoolFileLocked(directory, name, true);
}

SpoolFile OpenSpoolFileToLook(const Directory& directory, const std::string& name) {
    return OpenSpoolFileLocked(directory, name, false);
}

SpoolPiece ReadSpoolFile(SpoolFile& file, char* buffer, std::size_t size) {
    SpoolFile::State& state = file.state();
    const off_t limit = state.identity.size;
    if (state.position >= limit) return {};
    off_t end = limit;
    if (state.sparse) {
        if (state.position >= state.dataEnd) {
            const off_t data = ::lseek(state.fd.get(), state.position, SEEK_DATA);
            if (data < 0 && errno != ENXIO) {
                state.sparse = false;  // holes are not reported here: read on
            } else {
                // ENXIO: nothing but a hole up to the end.
                const off_t start = data < 0 || data > limit ? limit : data;
                if (start > state.position) {
                    const SpoolPiece hole{static_cast<std::uint64_t>(start - state.position), true};
                    state.position = start;
                    return hole;
                }
                const off_t hole = ::lseek(state.fd.get(), state.position, SEEK_HOLE);
                // Changed meanwhile, or no answer: the next block is read.
                state.dataEnd = hole > state.position ? std::min(hole, limit)
                                                      : state.position + static_cast<off_t>(size);
            }
        }
        if (state.sparse) end = std::min(state.dataEnd, limit);
    }
    const std::size_t wanted = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(size), end - state.position));
    for (;;) {
        const ssize_t got = ::pread(state.fd.get(), buffer, wanted, state.position);
        if (got > 0) {
            // Whole blocks of 0x00 read as a hole does, and the copy leaves
            // them unwritten all the same: they are given as a hole, so that
            // where the file system reports none (FUSE) a sparse letter is
            // not taken for data that its copy would need room for.
            const off_t start = state.position;
            const std::size_t length = static_cast<std::size_t>(got);
            std::size_t at = static_cast<std::size_t>((kHoleBlock - start % kHoleBlock) % kHoleBlock);
            while (at + static_cast<std::size_t>(kHoleBlock) <= length && !AllZero(buffer + at))
                at += static_cast<std::size_t>(kHoleBlock);
            if (at + static_cast<std::size_t>(kHoleBlock) > length) at = length;  // no whole block of zeros
            if (at == 0) {
                while (at + static_cast<std::size_t>(kHoleBlock) <= length && AllZero(buffer + at))
                    at += static_cast<std::size_t>(kHoleBlock);
                state.position = start + static_cast<off_t>(at);
                return {at, true};
            }
            state.position = start + static_cast<off_t>(at);
            return {at, false};
        }
        if (got == 0) {
            state.position = limit;  // shrunk meanwhile: the commit will see it
            return {};
        }
        if (errno != EINTR) RaiseErrno(errno);
    }
}

void RewindSpoolFile(SpoolFile& file) {
    file.state().position = 0;
    file.state().dataEnd = 0;
}

namespace {

// Whether a descriptor lies on a file system of the given kind (statfs(2)).
bool OnFileSystem(int fd, decltype(statfs::f_type) magic) {
    struct statfs status {};
    return ::fstatfs(fd, &status) == 0 && status.f_type == magic;
}

// A file system in user space (FUSE).
bool OnFuse(int fd) { return OnFileSystem(fd, 0x65735546); }

// overlayfs.
bool OnOverlay(int fd) { return OnFileSystem(fd, 0x794c7630); }

}  // namespace

void CheckWritable(const Directory& directory, const std::string& name, const SpoolFile& file) {
    (void)name;
    const SpoolFile::State& state = file.state();
    // A letter that nobody may write is read-only, for root as well, whose
    // open for writing would succeed: it is refused, never replaced.
    if ((state.identity.mode & 0222) == 0) RaiseInOutError(kCodeAccessDenied);
    // Append-only or immutable: the letter cannot be replaced, and in such a
    // directory a temporary file could be made but never removed again.
    constexpr int kUnchangeable = FS_APPEND_FL | FS_IMMUTABLE_FL;
    if ((InodeFlags(state.fd.get()) & kUnchangeable) != 0 ||
        (InodeFlags(DirectoryDescriptor(directory)) & kUnchangeable) != 0)
        RaiseInOutError(kCodeAccessDenied);
    // Whether this process may write the file that was opened, asked of that
    // file itself, not of its name, which may lead elsewhere by now (a link,
    // a FIFO, a directory put in its place; the commit finds that and leaves
    // the letter alone). It is opened for writing again through its
    // descriptor and closed at once, no byte changing; a program running
    // from it refuses that as a sharing violation. Without /proc, the
    // permission alone is asked.
    // On overlayfs an open for writing copies a letter of the lower layer up,
    // which gives it a new change time: the commit would take it for a
    // changed letter and leave it, run after run. There the permission alone
    // is asked; the copy takes the letter's name without it being copied up.
    if (OnOverlay(state.fd.get())) {
        if (::faccessat(state.fd.get(), "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) return;
        RaiseErrno(errno);
    }
    const std::string self = "/proc/self/fd/" + std::to_string(state.fd.get());
    Fd fd(::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd) return;
    // A program running from the letter (ETXTBSY), or a lease on it
    // (EWOULDBLOCK): not a refusal, but a letter that its owner keeps busy.
    // LockSpoolFile leaves it, before any copy is made.
    if (errno == ETXTBSY || errno == EWOULDBLOCK) {
        file.state().busy = true;
        return;
    }
    int error = errno;
    if (error == ENOENT) {
        if (::faccessat(state.fd.get(), "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) return;
        error = errno;
        if (error != EACCES && error != EPERM && error != EROFS) return;
    }
    // A refusal counts only for the letter as it was read: one whose owner
    // changed its mode meanwhile is left for the commit to find changed.
    struct stat now {};
    if (::fstat(state.fd.get(), &now) == 0 && !(IdentityOf(now) == state.identity)) return;
    RaiseErrno(error);
}

namespace {

// Whether any other process has the letter open (a writer between its
// writes, a reader, a program running from it): asked once, without
// waiting, by taking a write lease and giving it up at once. A write lease
// is granted only to the letter's sole opener. True where leases cannot be
// had (EINVAL, EACCES): the checks at the commit remain.
bool NobodyElseHasItOpen(int fd) {
    static const bool ignoreBreaks = ::signal(SIGIO, SIG_IGN) != SIG_ERR;  // breaks are asked for, not signalled
    (void)ignoreBreaks;
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return true;
    }
    return errno != EAGAIN && errno != EBUSY;
}

}  // namespace

namespace {

struct FileKey {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileKey&) const = default;
};

struct FileKeyHash {
    std::size_t operator()(const FileKey& key) const noexcept {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(key.inode) * 0x9E3779B97F4A7C15u) ^
                                        static_cast<std::uint64_t>(key.device));
    }
};

// The letters with several names (hard links) that this run has made a
// copy of, under whichever name it met first: one copy per letter and run,
// whatever the number of its names. Its other names keep the old letter
// until later runs reach them (some 50 bytes per such letter).
std::unordered_set<FileKey, FileKeyHash> CopiedWithOtherNames;

// False when the letter has other names and this run made a copy of it
// already.
bool FirstCopyOfLetter(const Identity& identity) {
    if (identity.links <= 1) return true;
    return CopiedWithOtherNames.insert(FileKey{identity.device, identity.inode}).second;
}

}  // namespace

bool LockSpoolFile(SpoolFile& file) {
    SpoolFile::State& state = file.state();
    // Busy letters cost one look each: they are left before any copy is
    // written, and nothing is waited for.
    if (state.busy) return false;
    // The corrector's lock was taken at the open (OpenSpoolFile).
    if (!NobodyElseHasItOpen(state.fd.get())) {
        state.busy = true;
        return false;
    }
    return FirstCopyOfLetter(state.identity);
}

std::uint64_t RoomForCopy(const Directory& directory) {
    constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
    struct statvfs volume {};
    if (::fstatvfs(DirectoryDescriptor(directory), &volume) != 0 || volume.f_blocks == 0) return kUnknown;
    // The copy needs an inode of its own (file systems that make them as
    // needed report none at all).
    if (volume.f_files != 0 && volume.f_favail < 2) return 0;
    // Room for the file system's own blocks (extent trees, indirect blocks)
    // and for what others write meanwhile.
    constexpr std::uint64_t kMargin = std::uint64_t{1} << 20;
    const std::uint64_t unit = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
    const std::uint64_t available = static_cast<std::uint64_t>(volume.f_bavail) * unit;
    return available > kMargin ? available - kMargin : 0;
}

namespace {

// Keeps the copy open beside its writing descriptor, and notes its identity.
// False, with errno, when it cannot.
bool PinCopy(Replacement::State& state) {
    struct stat status {};
    state.pin = Fd(::fcntl(state.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!state.pin || ::fstat(state.pin.get(), &status) != 0) return false;
    state.device = status.st_dev;
    state.inode = status.st_ino;
    return true;
}

}  // namespace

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
            if (!PinCopy(state)) {
                const int error = errno;
                ::unlinkat(DirectoryDescriptor(directory), temporary.c_str(), 0);
                RaiseErrno(error);
            }
            state.temporary = temporary;
            break;
        }
        // The folder's encryption key was removed since the letter was read:
        // no copy can be made there; the letter is left.
        if (errno == ENOKEY) {
            state.tooLarge = true;
            break;
        }
        if (errno != EEXIST || attempt == 100) RaiseErrno(errno);
    }
    return replacement;
}

namespace {

// True when a file of `size` bytes is beyond the process's file-size limit.
bool BeyondSizeLimit(off_t size) {
    rlimit limit{};
    return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
           static_cast<rlim_t>(size) > limit.rlim_cur;
}

// Writes all of [data, data + size) at `offset`. False when the file system
// cannot hold a file that large: a letter near its largest file size has no
// room for what the correction adds.
bool WriteAllAt(int fd, const char* data, std::size_t size, off_t offset) {
    while (size != 0) {
        const ssize_t written = ::pwrite(fd, data, size, offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EFBIG && !BeyondSizeLimit(offset + static_cast<off_t>(size))) return false;
            RaiseErrno(errno);
        }
        if (written == 0) RaiseErrno(EIO);
        data += written;
        offset += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

void WriteReplacement(Replacement& replacement, const char* data, std::size_t size) {
    Replacement::State& state = replacement.state();
    if (state.tooLarge || size > static_cast<std::size_t>(std::numeric_limits<off_t>::max() - state.offset)) {
        state.tooLarge = true;  // beyond any file's offsets
        return;
    }
    const int fd = state.fd.get();
    const off_t start = state.offset;
    state.offset = start + static_cast<off_t>(size);
    // The bytes from `run` on are still to be written; whole blocks of the
    // copy that hold only 0x00 are passed over. Text fails the test at its
    // first byte.
    std::size_t run = 0;
    std::size_t at = static_cast<std::size_t>((kHoleBlock - start % kHoleBlock) % kHoleBlock);
    for (; at + static_cast<std::size_t>(kHoleBlock) <= size; at += static_cast<std::size_t>(kHoleBlock)) {
        if (!AllZero(data + at)) continue;
        if (!WriteAllAt(fd, data + run, at - run, start + static_cast<off_t>(run))) {
            state.tooLarge = true;
            return;
        }
        run = at + static_cast<std::size_t>(kHoleBlock);
    }
    if (!WriteAllAt(fd, data + run, size - run, start + static_cast<off_t>(run))) state.tooLarge = true;
}

void SkipReplacement(Replacement& replacement, std::uint64_t count) {
    // Nothing is written: the next write leaves a hole behind it. The copy
    // always ends with the terminator block, so no hole is left at its end.
    Replacement::State& state = replacement.state();
    if (count > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max() - state.offset)) {
        state.tooLarge = true;
        return;
    }
    state.offset += static_cast<off_t>(count);
}

namespace {

// Gives the copy the original's extended attributes (POSIX ACLs and
// security labels among them). Where the file system has none, or the
// process may not set a namespace, the copy goes without. An access ACL that
// the copy inherited from the directory is taken off first: it would let
// others read the letter, and it takes room that the letter's own
// attributes need. False when the copy cannot hold them all: the letter's
// owner chose them, and the letter cannot be replaced faithfully.
bool CopyExtendedAttributes(int from, int to) {
    auto ignorable = [](int error) { return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM; };
    constexpr std::string_view kAccessAcl = "system.posix_acl_access";
    if (::fremovexattr(to, kAccessAcl.data()) != 0 && errno != ENODATA && !ignorable(errno)) RaiseErrno(errno);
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
        if (ignorable(errno)) return true;
        if (errno != ERANGE || attempt == 10) RaiseErrno(errno);  // grew meanwhile: ask again
    }
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.data() + at;
        const std::size_t length = ::strnlen(name, names.size() - at);
        at += length + 1;
        if (length == 0 || at > names.size()) continue;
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
        if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) == 0 || ignorable(errno)) continue;
        // No room for the attributes that the letter holds: not a full disk.
        if (errno == ENOSPC || errno == E2BIG) return false;
        RaiseErrno(errno);
    }
    return true;
}

// Gives the copy the original's permission bits. Where set-id bits may not
// be set (a service run with RestrictSUIDSGID=yes), the copy is given the
// others alone: it never has a bit that the letter lacks.
void CopyMode(int fd, mode_t mode) {
    if (::fchmod(fd, mode) == 0) return;
    constexpr mode_t kSetId = S_ISUID | S_ISGID;
    if (errno != EPERM || (mode & kSetId) == 0 || ::fchmod(fd, mode & ~kSetId) != 0) RaiseErrno(errno);
}

// Whether the lease taken on `fd` still stands against writers: a process
// that opened the letter for writing since (and now waits for the lease)
// has broken it. One that opened it for reading only (another corrector
// run looking at the letter, a reader) breaks it down to a read lease,
// which leaves it standing: a reader of the old letter loses nothing.
bool LeaseHolds(int fd) {
    const int lease = ::fcntl(fd, F_GETLEASE);
    return lease == F_WRLCK || lease == F_RDLCK;
}

}  // namespace

namespace {


// An exclusive lock on a directory for the instant of a rename, released
// when it goes. Another run holds it for microseconds; a lock held longer
// (anyone who can open the directory can take it) is not waited for.
class DirectoryLock {
public:
    DirectoryLock() = default;
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    ~DirectoryLock() {
        if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    }

    // False when someone else holds the lock; true when it is taken, or
    // when the file system has no locks. Asked once, never waited for.
    bool Take(int fd) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return true;
        }
        return errno != EWOULDBLOCK;
    }

private:
    int fd_ = -1;
};

}  // namespace

namespace {

// Renames the copy over the letter where no exchange can be had. False when
// the copy's name was removed meanwhile. A file put under the copy's name
// between the check before and this rename would take the letter's place:
// such a window is what file systems without an exchange leave; the name
// is checked again right before.
bool RenameCopyOverLetter(Replacement::State& state) {
    const int dirfd = DirectoryDescriptor(*state.directory);
    if (!state.NameHoldsCopy(state.temporary)) return false;
    if (::renameat(dirfd, state.temporary.c_str(), dirfd, state.name.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    RaiseErrno(errno);
}


// Gives the copy open as `fd` the original's owner, group, attributes and
// permission bits: set after the last write, since writing clears set-id
// bits and capabilities, and the bits after the owner for the same reason.
// False when the copy cannot hold the letter's extended attributes: the
// letter's owner chose them, and it cannot be replaced faithfully.
bool GiveCopyTheOriginalsAttributes(int fd, const SpoolFile::State& source) {
    if (::fchown(fd, source.identity.owner, source.identity.group) != 0) {
        if (errno != EPERM || ::geteuid() == 0) RaiseErrno(errno);
        // Not root: the owner may already be right, and the group may be one
        // the process belongs to. A letter whose owner or group the copy
        // cannot keep is not replaced: the server could lose access to it.
        if (::fchown(fd, static_cast<uid_t>(-1), source.identity.group) != 0 && errno != EPERM) RaiseErrno(errno);
        struct stat copy {};
        if (::fstat(fd, &copy) != 0) RaiseErrno(errno);
        if (copy.st_uid != source.identity.owner || copy.st_gid != source.identity.group)
            RaiseInOutError(kCodeAccessDenied);
    }
    if (!CopyExtendedAttributes(source.fd.get(), fd)) return false;
    CopyMode(fd, source.identity.mode & 07777);
    return true;
}

}  // namespace

void StartReplacementSync(Replacement& replacement, const SpoolFile& original) {
    Replacement::State& state = replacement.state();
    if (state.tooLarge || state.syncStarted) return;
    if (!GiveCopyTheOriginalsAttributes(state.fd.get(), original.state())) {
        state.tooLarge = true;  // the letter stays
        return;
    }
    state.sync = StartFileSync(state.fd.get());
    state.syncStarted = true;
}

namespace {

// Whether the letter that was read is still the file open as `source` and
// the one that `name` leads to, unchanged.
bool StillTheLetter(int dirfd, const std::string& name, const SpoolFile::State& source) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(source.fd.get(), &opened) == 0 &&
           ::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           IdentityOf(opened) == source.identity && IdentityOf(named) == source.identity;
}

// Puts the copy in the letter's place by a plain rename, where the file
// system has no exchange; false when the letter must be left after all.
// A file system in user space served through libfuse's path interface
// renames over a file that is still open in two steps: the file is first
// moved aside to a hidden name, so for an instant the letter's name leads
// nowhere, and a server opening it then fails (or, creating it, makes a new
// letter that the rename replaces). There the letter is closed after the
// checks, just before the rename, and the directory is locked from the
// checks to the rename, so that another run cannot pass its checks in
// between; the lease goes with the letter's descriptor.
bool RenameWithoutExchange(Replacement::State& state, SpoolFile& original, bool leased) {
    const int dirfd = DirectoryDescriptor(*state.directory);
    SpoolFile::State& source = original.state();
    const bool closeFirst = OnFuse(dirfd);
    DirectoryLock lock;
    if (closeFirst) {
        // Another run is replacing a letter in this folder at this instant:
        // busy for now, like a letter held open.
        if (!lock.Take(dirfd)) {
            source.busy = true;
            return false;
        }
        if (!StillTheLetter(dirfd, state.name, source)) return false;
        if (leased && !LeaseHolds(source.fd.get())) {
            source.busy = true;
            return false;
        }
        source.fd.Reset();
    }
    if (!RenameCopyOverLetter(state)) return false;
    state.temporary.clear();
    NoteRename(*state.directory);
    if (leased && !closeFirst) ::fcntl(source.fd.get(), F_SETLEASE, F_UNLCK);
    return true;
}

}  // namespace

bool CommitReplacement(Replacement& replacement, SpoolFile& original) {
    Replacement::State& state = replacement.state();
    const SpoolFile::State& source = original.state();
    // A letter whose correction the file system cannot hold stays as it is.
    if (state.tooLarge) return false;

    // The copy is made the letter's in all but its name, and is on stable
    // storage before it takes that name; where its sync was started ahead,
    // it is waited for.
    if (!state.syncStarted) {
        if (!GiveCopyTheOriginalsAttributes(state.fd.get(), source)) return false;
        if (::fsync(state.fd.get()) != 0) RaiseErrno(errno);
    } else if (const int error = WaitForFileSync(state.sync); error != 0) {
        RaiseErrno(error);
    }
    if (::close(state.fd.Release()) != 0) RaiseErrno(errno);

    // A write lease is granted only while no other process has the letter
    // open. A writer that keeps it open between its writes (the server
    // delivering it in pieces) would otherwise go on writing into the old
    // file once the copy has taken its name, so such a letter is left for
    // the next run. While the lease is held, anyone opening the letter waits
    // until it is given up, and breaks it. Where leases cannot be had
    // (EINVAL, EACCES), the identity check alone remains.
    // The lease is asked for once: someone who opened the letter since the
    // look before the copy leaves it for the end of the walk or the next run.
    const int readFd = source.fd.get();
    AtCommitInstant(CommitInstant::BeforeLease, state.temporary);
    const bool leased = ::fcntl(readFd, F_SETLEASE, F_WRLCK) == 0;
    if (!leased && (errno == EAGAIN || errno == EBUSY)) {
        original.state().busy = true;
        return false;
    }

    // The file that was read must still be the one under its name, with the
    // bytes, owner, mode and links that it had: a change since then is left
    // for the next run.
    const int dirfd = DirectoryDescriptor(*state.directory);
    if (!StillTheLetter(dirfd, state.name, source)) return false;  // the copy is removed with the replacement
    if (leased && !LeaseHolds(readFd)) {
        original.state().busy = true;
        return false;
    }
    // The copy's name is in a folder that others may write: it may have been
    // removed, or given to another file, since the copy was made. Only the
    // copy itself may take the letter's name.
    if (!state.NameHoldsCopy(state.temporary)) return false;
    AtCommitInstant(CommitInstant::BeforeExchange, state.temporary);

    // The copy and the letter change names in one step. Until the letter is
    // removed, the exchange can be undone: if anyone opened the letter
    // meanwhile (an append on its way to it) or it is not the letter that
    // now has the copy's old name, the names go back and the letter, with
    // what was written to it, is left for the next run.
    if (::renameat2(dirfd, state.temporary.c_str(), dirfd, state.name.c_str(), RENAME_EXCHANGE) == 0) {
        AtCommitInstant(CommitInstant::AfterExchange, state.temporary);
        // The letter's name must hold the copy now (the copy's name may have
        // been given to another file right before the exchange), and the
        // copy's name the letter.
        struct stat moved {};
        struct stat opened {};
        const bool same = state.NameHoldsCopy(state.name) &&
                          ::fstatat(dirfd, state.temporary.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
                          ::fstat(readFd, &opened) == 0 && SameFile(IdentityOf(moved), source.identity) &&
                          SameFile(IdentityOf(opened), source.identity);
        const bool openedMeanwhile = leased && !LeaseHolds(readFd);
        if (openedMeanwhile) original.state().busy = true;
        if (!same || openedMeanwhile) {
            if (::renameat2(dirfd, state.temporary.c_str(), dirfd, state.name.c_str(), RENAME_EXCHANGE) != 0) {
                // The copy's name holds the letter now: it must not go.
                const int error = errno;
                state.temporary.clear();
                RaiseErrno(error);
            }
            return false;
        }
        ::unlinkat(dirfd, state.temporary.c_str(), 0);
    } else {
        // The copy's name went meanwhile: the letter is left as it is.
        if (errno == ENOENT) return false;
        // No exchange on this file system: a plain rename, which cannot be
        // undone.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) RaiseErrno(errno);
        return RenameWithoutExchange(state, original, leased);
    }
    state.temporary.clear();
    NoteRename(*state.directory);
    if (leased) ::fcntl(readFd, F_SETLEASE, F_UNLCK);
    // The old letter is gone from the directory: its last close frees its
    // blocks, which waits for the journal while syncs are committing it.
    CloseInBackground(original.state().fd.Release());
    return true;
}

bool SpoolFileBusy(const SpoolFile& file) { return file.state().busy; }

std::size_t DescriptorsClosingAfterCommit() { return MaxClosingInBackground(); }

void ForgetCopyOfLetter(const SpoolFile& file) {
    const Identity& identity = file.state().identity;
    CopiedWithOtherNames.erase(FileKey{identity.device, identity.inode});
}

}  // namespace platform
