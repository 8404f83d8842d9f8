/*
 * Mounts scratch file systems of the kinds named by FileSystem under a fresh temporary directory
 * so tests can run on each one, and removes them again afterwards. The constructor builds the
 * mount chain: a loop image made by an external mkfs through Run and MountImage, a tmpfs, or a
 * tmpfs or ext4 store with overlayfs or bindfs stacked on it. Each mount point is recorded in
 * mounts_, and the destructor undoes them in reverse before detaching the loop device and deleting
 * the directory. Any failing step goes through Fail, which records the reason and empties path_,
 * so an empty path() is how tests learn they must skip.
 */
#include "scoped_mount.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <thread>

namespace fs = std::filesystem;

// Gives the short name used in skip reasons and test names; a value outside the listed cases
// yields "unknown".
std::string NameOf(FileSystem fileSystem) {
    switch (fileSystem) {
        case FileSystem::Ext4: return "ext4";
        case FileSystem::Ext4WithoutFileTypes: return "ext4_nofiletype";
        case FileSystem::Xfs: return "xfs";
        case FileSystem::Btrfs: return "btrfs";
        case FileSystem::Tmpfs: return "tmpfs";
        case FileSystem::Overlay: return "overlay";
        case FileSystem::Fuse: return "fuse_bindfs";
        case FileSystem::FuseWithoutFileTypes: return "fuse_bindfs_nofiletype";
    }
    return "unknown";
}

void PrintTo(FileSystem fileSystem, std::ostream* out) { *out << NameOf(fileSystem); }

// All eight kinds, in an order that differs from the enum's declaration order.
std::vector<FileSystem> AllFileSystems() {
    return {FileSystem::Ext4,  FileSystem::Xfs,     FileSystem::Btrfs,
            FileSystem::Tmpfs, FileSystem::Overlay, FileSystem::Fuse,
            FileSystem::Ext4WithoutFileTypes, FileSystem::FuseWithoutFileTypes};
}

namespace {

// Turns an errno value into its text for the skip reasons.
std::string Error(int error) { return std::strerror(error); }

}  // namespace

// Forwards with no lower-layer filler, so only Overlay gets an empty lower directory.
ScopedMount::ScopedMount(FileSystem fileSystem, std::uint64_t size) : ScopedMount(fileSystem, nullptr, size) {}

// Uses the default size 512u << 20, which is 536870912 bytes (512 MiB).
ScopedMount::ScopedMount(FileSystem fileSystem, const std::function<void(const std::string& lower)>& fillLower)
    : ScopedMount(fileSystem, fillLower, 512u << 20) {}

ScopedMount::ScopedMount(FileSystem fileSystem, const std::function<void(const std::string&)>& fillLower,
                         std::uint64_t size)
    : size_(size) {
    // Every path below mounts or attaches loop devices, which needs an effective uid of 0; without
    // it only skipReason_ is set and path_ stays empty.
    if (::geteuid() != 0) {
        skipReason_ = "mounting " + NameOf(fileSystem) + " needs root";
        return;
    }
    // mkdtemp replaces the trailing XXXXXX in place, so pattern becomes the real directory name.
    std::string pattern = (fs::temp_directory_path() / "qelm-mount-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        skipReason_ = "no scratch directory: " + Error(errno);
        return;
    }
    root_ = pattern;
    // Tests run programs as other users below path(): every level above it
    // must let them pass.
    ::chmod(root_.c_str(), 0755);
    // Every kind ends up mounted at root_/mnt, which InStore relies on when mapping paths back to
    // the store.
    const std::string target = root_ + "/mnt";
    ::mkdir(target.c_str(), 0755);
    // Only the tmpfs mounts use this option; loop images take their size from size_ in MountImage
    // instead.
    const std::string sizeOption = "size=" + std::to_string(size);

    switch (fileSystem) {
        case FileSystem::Ext4:
            if (!MountImage("ext4", {"mkfs.ext4", "-q", "-F"}, target)) return;
            break;
        case FileSystem::Ext4WithoutFileTypes:
            if (!MountImage("ext4", {"mkfs.ext4", "-q", "-F", "-O", "^filetype"}, target)) return;
            break;
        case FileSystem::Xfs:
            // The image is raised to at least 300 MiB (314572800 bytes), so a request of 100 MiB
            // still gives a 300 MiB xfs image.
            if (size_ < (300u << 20)) size_ = 300u << 20;
            if (!MountImage("xfs", {"mkfs.xfs", "-q", "-f"}, target)) return;
            break;
        case FileSystem::Btrfs:
            if (!MountImage("btrfs", {"mkfs.btrfs", "-q", "-f"}, target)) return;
            break;
        case FileSystem::Tmpfs:
            if (::mount("tmpfs", target.c_str(), "tmpfs", 0, sizeOption.c_str()) != 0) {
                Fail("cannot mount tmpfs: " + Error(errno));
                return;
            }
            mounts_.push_back(target);
            break;
        case FileSystem::Overlay:
        case FileSystem::Fuse:
        case FileSystem::FuseWithoutFileTypes: {
            // The store below the stacked file system lives at root_/base, next to the mount point
            // rather than inside it.
            const std::string base = root_ + "/base";
            ::mkdir(base.c_str(), 0755);
            // Only this variant puts ext4 without file types underneath, so DT_UNKNOWN reaches
            // readers through FUSE; Overlay and Fuse use a tmpfs.
            if (fileSystem == FileSystem::FuseWithoutFileTypes) {
                if (!MountImage("ext4", {"mkfs.ext4", "-q", "-F", "-O", "^filetype"}, base)) return;
            } else if (::mount("tmpfs", base.c_str(), "tmpfs", 0, sizeOption.c_str()) != 0) {
                Fail("cannot mount the tmpfs below " + NameOf(fileSystem) + ": " + Error(errno));
                return;
            } else {
                mounts_.push_back(base);
            }
            // Fill writes its filler here, so for these kinds the space taken is that of the
            // underlying store.
            store_ = base;
            // The lower, upper and work directories serve overlayfs, and served is what bindfs
            // exposes at the mount point.
            for (const char* dir : {"/lower", "/upper", "/work", "/served"}) ::mkdir((base + dir).c_str(), 0755);
            if (fileSystem == FileSystem::Overlay) {
                ::mkdir((base + "/lower/t").c_str(), 01777);
                // The filler runs before the overlay is mounted, because lowerdir contents should
                // not be changed beneath a mounted overlay.
                if (fillLower) fillLower(base + "/lower/t");
                const std::string options =
                    "lowerdir=" + base + "/lower,upperdir=" + base + "/upper,workdir=" + base + "/work";
                if (::mount("overlay", target.c_str(), "overlay", 0, options.c_str()) != 0) {
                    Fail("cannot mount overlayfs: " + Error(errno));
                    return;
                }
            } else {
                // bindfs needs a usable /dev/fuse; checking first gives a clearer skip reason than
                // bindfs's own failure.
                if (::access("/dev/fuse", R_OK | W_OK) != 0) {
                    Fail("no /dev/fuse: " + Error(errno));
                    return;
                }
                // bindfs mirrors base/served onto the target; on failure Run has already called
                // Fail.
                if (!Run({"bindfs", base + "/served", target})) return;
            }
            mounts_.push_back(target);
            // Files written through the overlay land in the upper layer, and through bindfs in
            // served; InStore maps paths into this directory.
            served_ = base + (fileSystem == FileSystem::Overlay ? "/upper" : "/served");
            break;
        }
    }
    // Plain mounts have no separate store, so the mount itself acts as both served and store
    // directories.
    if (served_.empty()) served_ = target;
    if (store_.empty()) store_ = target;
    path_ = target + "/t";
    // EEXIST is accepted because for Overlay the lower layer already shows t; the chmod then
    // forces 01777 regardless of the umask applied by mkdir.
    if ((::mkdir(path_.c_str(), 01777) != 0 && errno != EEXIST) || ::chmod(path_.c_str(), 01777) != 0) {
        Fail("cannot make a directory on " + NameOf(fileSystem) + ": " + Error(errno));
        return;
    }
}

ScopedMount::~ScopedMount() {
    // Reverse order takes down the stacked overlay or bindfs mount before the tmpfs or ext4 store
    // below it.
    for (auto mount = mounts_.rbegin(); mount != mounts_.rend(); ++mount) {
        // A process of the test may still be leaving it: try for a while,
        // then detach it lazily so that nothing stays mounted.
        bool done = false;
        // Up to 50 tries 20 ms apart, about one second; EINVAL or ENOENT means the path is no
        // longer a mount, which counts as done.
        for (int attempt = 0; attempt < 50 && !done; ++attempt) {
            done = ::umount2(mount->c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT;
            if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!done) ::umount2(mount->c_str(), MNT_DETACH);
    }
    // With LO_FLAGS_AUTOCLEAR the device detaches once unmounted and closed, so the clear request
    // may already find it gone.
    if (loop_ >= 0) {
        ::ioctl(loop_, LOOP_CLR_FD, 0);  // ENXIO: already gone with its mount
        ::close(loop_);
    }
    // root_ is empty when mkdtemp failed or the process was not root, so nothing is removed then.
    if (!root_.empty()) {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
}

// Emptying path_ is what makes path() report the mount as unusable, even after some mounts
// succeeded; those still come down in the destructor.
void ScopedMount::Fail(const std::string& reason) {
    skipReason_ = reason;
    path_.clear();
}

// Runs a command found on the PATH (and in the sbin folders, which root's
// tools live in), its output kept for the reason of a failure.
bool ScopedMount::Run(const std::vector<std::string>& command) {
    // Both stdout and stderr of the child go into this file, truncated for each command.
    const std::string output = root_ + "/output";
    const pid_t child = ::fork();
    // In the child: redirect output, extend PATH with the sbin folders and exec; _exit(127) is
    // reached only when execvp fails.
    if (child == 0) {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        const char* path = std::getenv("PATH");
        const std::string search = std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
        ::setenv("PATH", search.c_str(), 1);
        std::vector<char*> argv;
        for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Success is only a normal exit with status 0; a signal or any other code counts as failure.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    std::string said;
    if (FILE* file = std::fopen(output.c_str(), "r")) {
        char buffer[512];
        // At most 512 bytes of the command's output are kept for the skip reason.
        said.assign(buffer, std::fread(buffer, 1, sizeof buffer, file));
        std::fclose(file);
    }
    // Exit status 127 is the child's own exec failure code, so it is read as the tool being
    // absent.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        Fail(command[0] + " is not installed (scripts/install-packages.sh installs it)");
    else
        Fail(command[0] + " failed: " + said);
    return false;
}

// Makes the image with mkfs, attaches it to a free loop device (detached
// again when its last user closes it) and mounts it.
bool ScopedMount::MountImage(const std::string& type, const std::vector<std::string>& mkfs, const std::string& target) {
    // The image is a sparse file of size_ bytes made by ftruncate, so disk space is used only as
    // the file system writes.
    const std::string image = root_ + "/image";
    {
        const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size_)) != 0) {
            Fail("cannot make the image: " + Error(errno));
            if (fd >= 0) ::close(fd);
            return false;
        }
        ::close(fd);
    }
    std::vector<std::string> command = mkfs;
    command.push_back(image);
    if (!Run(command)) return false;

    // loop-control hands out the number of a free loop device, which is then opened and bound to
    // the image.
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        Fail("no loop devices here (/dev/loop-control: " + Error(errno) + ")");
        return false;
    }
    const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    std::string device;
    // Up to 20 tries; loop_ is set only when LOOP_CONFIGURE succeeds, which ends the loop.
    for (int attempt = 0; attempt < 20 && loop_ < 0; ++attempt) {
        // Another process may take the free device first: ask again.
        const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) break;
        device = "/dev/loop" + std::to_string(number);
        const int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) continue;
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(backing);
        // Autoclear detaches the device once its last user goes, so neither the mount nor loop_
        // alone keeps it attached.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(loop, LOOP_CONFIGURE, &config) == 0) loop_ = loop;
        else ::close(loop);
    }
    // errno is saved before the closes below, which could overwrite it.
    const int error = errno;
    ::close(backing);
    ::close(control);
    if (loop_ < 0) {
        Fail("cannot attach a loop device: " + Error(error));
        return false;
    }
    // device holds the name from the successful attempt, since the loop ends as soon as loop_ is
    // set.
    if (::mount(device.c_str(), target.c_str(), type.c_str(), 0, nullptr) != 0) {
        Fail("the kernel cannot mount " + type + " here: " + Error(errno));
        return false;
    }
    mounts_.push_back(target);
    return true;
}

// For example, root_/mnt/t/a on Overlay becomes base/upper/t/a; paths outside root_/mnt come back
// unchanged.
std::string ScopedMount::InStore(const std::string& pathOnMount) const {
    const std::string target = root_ + "/mnt";
    if (!pathOnMount.starts_with(target)) return pathOnMount;
    return served_ + pathOnMount.substr(target.size());
}

bool ScopedMount::Fill(std::uint64_t leave) {
    // A failed mount has an empty path_, so there is nothing to fill.
    if (path_.empty()) return false;
    // Allocated in shrinking pieces until the file system refuses, then the
    // last `leave` bytes are given back.
    const std::string filler = store_ + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    off_t end = 0;
    std::vector<char> zeros;
    // Pieces start at 64 MiB and halve on ENOSPC or EFBIG, stopping below 4096 bytes; a success
    // keeps the same size, and any other error ends the loop.
    for (off_t piece = 64 << 20; piece >= 4096;) {
        if (::fallocate(fd, 0, end, piece) == 0) {
            end += piece;
            continue;
        }
        // File systems without fallocate support get the piece written as zeros instead.
        if (errno == EOPNOTSUPP) {
            zeros.resize(static_cast<std::size_t>(piece));
            if (::pwrite(fd, zeros.data(), zeros.size(), end) == piece) {
                end += piece;
                continue;
            }
        }
        if (errno != ENOSPC && errno != EFBIG) break;
        piece /= 2;
    }
    // The file is cut back by leave bytes, never below zero: 100 MiB allocated with leave 1 MiB
    // ends at 99 MiB; fsync makes the freed space count.
    const bool done = ::ftruncate(fd, end > static_cast<off_t>(leave) ? end - static_cast<off_t>(leave) : 0) == 0 &&
                      ::fsync(fd) == 0;
    ::close(fd);
    return done;
}

// True only when every entry other than dot-names is DT_UNKNOWN: the loop stops at the first typed
// entry, and an empty listing gives false.
bool ListingLacksFileTypes(const std::string& directory) {
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return false;
    bool unknown = false;
    bool any = false;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        any = true;
        unknown = entry->d_type == DT_UNKNOWN;
        if (!unknown) break;
    }
    ::closedir(listing);
    return any && unknown;
}
