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
    Fd fd;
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

std::vector<DirectoryEntry> ListDirectory(const Directory& directory) {
    std::vector<DirectoryEntry> entries;
    if (!directory) return entries;
    const int fd = directory.state().fd.get();

    // The listing runs on a duplicate, which the listing owns and closes; it
    // shares the directory's read position, so it starts from the top.
    Fd duplicate(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!duplicate) return entries;
    DIR* listing = ::fdopendir(duplicate.get());
    if (listing == nullptr) return entries;
    duplicate.Release();
    ::rewinddir(listing);

    for (;;) {
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) break;  // the end, or a failure: what came so far counts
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
    ::closedir(listing);
    return entries;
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
