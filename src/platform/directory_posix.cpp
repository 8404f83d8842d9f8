// The spool's directories on POSIX systems. Directories below the root are
// opened relative to their parent's descriptor and never through a link.
#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/posix_common.h"

namespace platform {

// An open directory: its descriptor, whether a file in it was renamed since
// it was last made durable, and its identity once asked for.
struct Directory::State {
    Fd fd;  // its read position is the listing's
    bool listed = false;  // the listing has ended
    bool renamed = false;
    bool identified = false;
    dev_t device = 0;
    ino_t inode = 0;
};

int DirectoryDescriptor(const Directory& directory) { return directory.state().fd.get(); }

bool DirectoryIdentity(const Directory& directory, dev_t& device, ino_t& inode) {
    if (!directory) return false;
    Directory::State& state = directory.state();
    if (!state.identified) {
        struct stat status {};
        if (::fstat(state.fd.get(), &status) != 0) return false;
        state.device = status.st_dev;
        state.inode = status.st_ino;
        state.identified = true;
    }
    device = state.device;
    inode = state.inode;
    return true;
}

bool IdentifyDirectory(const Directory& directory, DirectoryKey& key) {
    dev_t device = 0;
    ino_t inode = 0;
    if (!DirectoryIdentity(directory, device, inode)) return false;
    key = DirectoryKey{static_cast<std::uint64_t>(device), static_cast<std::uint64_t>(inode)};
    return true;
}

void NoteRename(const Directory& directory) { directory.state().renamed = true; }

Directory::Directory() : state_(std::make_unique<State>()) {}
Directory::~Directory() = default;
Directory::Directory(Directory&&) noexcept = default;
Directory& Directory::operator=(Directory&&) noexcept = default;
Directory::operator bool() const { return state_ && state_->fd; }

Directory OpenDirectory(const std::string& path) {
    Directory directory;
    directory.state().fd = Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return directory;
}

Directory OpenSubdirectory(const Directory& parent, const std::string& name) {
    Directory directory;
    if (!parent) return directory;
    // A link is never entered (O_NOFOLLOW fails on it), so a user who can
    // write in the spool cannot lead the walk out of it; O_NONBLOCK keeps an
    // entry swapped for a FIFO meanwhile from blocking the open.
    directory.state().fd = Fd(::openat(parent.state().fd.get(), name.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    return directory;
}

namespace {

// How much of a listing one part holds: what one getdents64 call gives
// into this buffer (some 110 names of 255 bytes, 1000 short ones).
constexpr std::size_t kListingPartBytes = 32 << 10;

}  // namespace

// The listing is read with getdents64 on the directory's own descriptor,
// whose read position is where the next part begins, a part at a time, so
// that a folder of any size costs one part of memory. What the listing
// promises while entries change under it, as the kernel keeps it (Linux
// 6.18, measured on each file system the tests mount, the run replacing
// letters between parts): an entry that stays is delivered exactly once;
// a name whose file is exchanged or renamed over keeps its place (ext4 and
// xfs change the entry in place; btrfs and tmpfs stop each listing at the
// last entry that was there when it began, so the letter's name, given a
// new index by the replacement, is not met again; overlayfs lists a merged
// folder from a copy made at its first read; FUSE passes the offsets of
// the folder below). An entry added, or renamed to a new name, during the
// listing may or may not be delivered: on ext4 a name renamed by its owner
// ahead of the listing's position is met again, once per rename.
bool ListDirectoryPart(const Directory& directory, std::vector<DirectoryEntry>& entries) {
    entries.clear();
    if (!directory || directory.state().listed) return false;
    const int fd = directory.state().fd.get();
    alignas(dirent64) char buffer[kListingPartBytes];
    for (;;) {
        const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
        if (got <= 0) {
            // The end, or a failure: what came so far counts.
            if (got < 0 && errno == EINTR) continue;
            directory.state().listed = true;
            return false;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            EntryKind kind = EntryKind::Other;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat status {};
                if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) type = IFTODT(status.st_mode);
            }
            if (type == DT_DIR) kind = EntryKind::Directory;
            else if (type == DT_REG) kind = EntryKind::File;
            entries.push_back(DirectoryEntry{entry->d_name, kind});
        }
        if (!entries.empty()) return true;
    }
}

std::size_t MaxOpenDirectories() {
    // The open-file limit (raised at start as far as allowed), less what the
    // run needs besides: the standard descriptors, a listing, a letter, its
    // copy (twice) and the check of its writability.
    constexpr rlim_t kReserve = 16;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return limit.rlim_cur > kReserve ? static_cast<std::size_t>(limit.rlim_cur - kReserve) : 1;
}

void SyncDirectory(const Directory& directory) {
    if (!directory || !directory.state().renamed) return;
    // A file system that cannot sync a directory says EINVAL; its renames
    // are as durable as it makes them.
    if (::fsync(directory.state().fd.get()) != 0 && errno != EINVAL) RaiseErrno(errno);
    directory.state().renamed = false;
}

void RemoveStaleTemporary(const Directory& directory, const std::string& name, long age_seconds) {
    if (!directory) return;
    struct stat status {};
    if (::fstatat(directory.state().fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(status.st_mode)) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A run that is still writing its file moves the modification time
    // with every block it writes.
    if (now.tv_sec - status.st_mtim.tv_sec < age_seconds) return;
    ::unlinkat(directory.state().fd.get(), name.c_str(), 0);
}

}  // namespace platform
