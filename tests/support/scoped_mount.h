// File systems mounted for a test: loop images made with mkfs, tmpfs,
// overlayfs and a FUSE file system (bindfs). Needs root; each mount is
// undone, and its loop device detached, when the object goes, also when the
// test fails.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

enum class FileSystem {
    Ext4,
    Ext4WithoutFileTypes,  // listings give DT_UNKNOWN for every entry
    Xfs,
    Btrfs,
    Tmpfs,
    Overlay,  // upper and lower layer on one tmpfs
    Fuse,     // bindfs over a tmpfs
    FuseWithoutFileTypes,  // bindfs over ext4 without file types: DT_UNKNOWN through FUSE
};

// A short name fit for a test name: "ext4", "xfs", "fuse_bindfs", ...
std::string NameOf(FileSystem fileSystem);

// How GoogleTest shows a file system in test names and messages.
void PrintTo(FileSystem fileSystem, std::ostream* out);

// Every kind above, in the order of the table in the README.
std::vector<FileSystem> AllFileSystems();

class ScopedMount {
public:
    // Mounts a file system of about `size` bytes (loop images are sparse;
    // xfs takes at least 300 MiB). When it cannot be mounted, path() is
    // empty and skipReason() says why.
    explicit ScopedMount(FileSystem fileSystem, std::uint64_t size = 512u << 20);
    // Overlay only: `fillLower` fills the lower layer's directory that
    // shows as path() before the overlay is mounted, so that the test's
    // files are copied up when first written.
    ScopedMount(FileSystem fileSystem, const std::function<void(const std::string& lower)>& fillLower);
    ~ScopedMount();
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;

    // An empty directory on the mounted file system, open to everyone.
    const std::string& path() const { return path_; }
    const std::string& skipReason() const { return skipReason_; }

    // Where a path below path() is kept in the store below the mount: in
    // the upper layer for overlay, in the served directory for FUSE, the
    // path itself elsewhere. Watching it there shows what the file system
    // really did.
    std::string InStore(const std::string& pathOnMount) const;

    // Takes up the free space of the file system (of the store below it for
    // overlay and FUSE) until it refuses even root, then gives `leave` bytes
    // back, so that about that much is left. False when it could not.
    bool Fill(std::uint64_t leave);

private:
    ScopedMount(FileSystem fileSystem, const std::function<void(const std::string&)>& fillLower, std::uint64_t size);
    bool Run(const std::vector<std::string>& command);
    bool MountImage(const std::string& type, const std::vector<std::string>& mkfs, const std::string& target);
    void Fail(const std::string& reason);

    std::uint64_t size_;
    std::string root_;     // scratch directory holding image and mount points
    std::string path_;
    std::string store_;    // where Fill puts its filler
    std::string served_;   // the directory shown at the mount point
    std::string skipReason_;
    std::vector<std::string> mounts_;  // in mounting order, undone in reverse
    int loop_ = -1;        // loop device kept open until it is detached
};

// True when readdir(3) on `directory` gives DT_UNKNOWN for its entries.
bool ListingLacksFileTypes(const std::string& directory);
