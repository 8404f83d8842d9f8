// A FUSE file system for power-loss tests: a disk whose writes stay in memory
// until they are synced, and which can lose its power at a chosen instant.
//
//   qelm_power_cut_fs STORE MOUNTPOINT CUT_AFTER REPORT [journal | fail=PREFIX]
//
// The tree in STORE is what the disk holds when mounted. Every change is made
// in memory first; what a disk would keep after losing its power is tracked
// beside it, as strictly as POSIX allows:
// - a file's data, size and mode are kept when the file is synced (fsync or
//   fdatasync); a file never synced is kept empty;
// - a directory's entries (names created, renamed, exchanged or removed) are
//   kept when the directory itself is synced, and only then; with
//   "journal", as on ext4 with its journal, any sync (of a file or a
//   directory) keeps every entry of every directory made before it, but
//   still only the data of the file synced.
// After CUT_AFTER changing operations (creating, writing, truncating,
// chmod/chown, renames, removals, syncs) the power goes: that operation and
// every one after it fail with EIO, and what the disk kept is written back to
// STORE. SIGUSR1 cuts the power at once in the same way. An unmount without a
// cut is a cut as well: STORE then holds what was synced up to then. At the
// unmount, REPORT is written: "operations <n> exchanges <n> cut <0|1>".
//
// A sync takes 2 ms, during which other requests are served: a rename made
// before the sync of its file has completed is caught. Renames take
// RENAME_EXCHANGE and RENAME_NOREPLACE. Open files are served by their node,
// so a file removed while open stays readable.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Node {
    ino_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    nlink_t links = 0;
    timespec modified{};
    timespec changed{};
    std::string data;                                      // regular file: what it holds now
    std::map<std::string, std::shared_ptr<Node>> entries;  // directory: its entries now
    // What the disk keeps.
    std::string durableData;
    mode_t durableMode = 0;
    std::map<std::string, std::shared_ptr<Node>> durableEntries;
};

using NodePtr = std::shared_ptr<Node>;

std::string Store;
std::string Report;
std::uint64_t CutAfter = ~std::uint64_t{0};
std::uint64_t Operations = 0;
std::uint64_t Exchanges = 0;
bool Dead = false;
bool Journal = false;  // a sync keeps every directory's entries
std::string FailPrefix;  // files whose syncs fail
volatile sig_atomic_t CutRequested = 0;
NodePtr Root;
ino_t NextIno = 1;
std::map<std::uint64_t, NodePtr> Handles;
std::uint64_t NextHandle = 1;
// Held by every operation: requests are served by several threads, so that a
// sync in progress does not hold up the others.
std::mutex Lock;

timespec Now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

NodePtr MakeNode(mode_t mode) {
    auto node = std::make_shared<Node>();
    node->ino = NextIno++;
    node->mode = mode;
    node->durableMode = mode;
    node->modified = node->changed = Now();
    return node;
}

// Writes what the disk kept below `node` to `path`.
void WriteDurable(const NodePtr& node, const fs::path& path) {
    for (const auto& [name, child] : node->durableEntries) {
        const fs::path target = path / name;
        if (S_ISDIR(child->mode)) {
            ::mkdir(target.c_str(), child->durableMode & 07777);
            WriteDurable(child, target);
        } else if (S_ISREG(child->mode)) {
            std::ofstream(target, std::ios::binary) << child->durableData;
            ::chmod(target.c_str(), child->durableMode & 07777);
        }
    }
}

// The power goes: from now on every operation fails, and STORE holds what
// the disk kept.
void Cut() {
    if (Dead) return;
    Dead = true;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(Store, ignored)) fs::remove_all(entry.path(), ignored);
    WriteDurable(Root, Store);
}

// False once the power is gone.
bool Alive() {
    if (CutRequested != 0) Cut();
    return !Dead;
}

// Counts one changing operation; false when the power went before it.
bool Change() {
    if (!Alive()) return false;
    if (Operations >= CutAfter) {
        Cut();
        return false;
    }
    ++Operations;
    return true;
}

// Keeps the entries of `node` and of every directory below it.
void KeepAllEntries(const NodePtr& node) {
    node->durableEntries = node->entries;
    for (const auto& [name, child] : node->entries)
        if (S_ISDIR(child->mode)) KeepAllEntries(child);
}

// The node at `path`, or null.
NodePtr Find(const char* path) {
    NodePtr node = Root;
    std::string rest = path;
    std::size_t at = 0;
    while (node && at < rest.size()) {
        while (at < rest.size() && rest[at] == '/') ++at;
        if (at == rest.size()) break;
        const std::size_t end = rest.find('/', at);
        const std::string name = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? rest.size() : end;
        if (!S_ISDIR(node->mode)) return nullptr;
        const auto found = node->entries.find(name);
        node = found == node->entries.end() ? nullptr : found->second;
    }
    return node;
}

// The directory that holds `path`, and the last name of `path`.
NodePtr Parent(const char* path, std::string& name) {
    std::string whole = path;
    const std::size_t slash = whole.rfind('/');
    name = whole.substr(slash + 1);
    const NodePtr parent = Find(slash == 0 ? "/" : whole.substr(0, slash).c_str());
    return parent && S_ISDIR(parent->mode) ? parent : nullptr;
}

NodePtr NodeOf(const char* path, fuse_file_info* fi) {
    if (fi != nullptr && fi->fh != 0) {
        const auto found = Handles.find(fi->fh);
        if (found != Handles.end()) return found->second;
    }
    return Find(path);
}

void Fill(const Node& node, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_ino = node.ino;
    st->st_mode = node.mode;
    st->st_nlink = S_ISDIR(node.mode) ? 2 : node.links;
    st->st_uid = node.uid;
    st->st_gid = node.gid;
    st->st_size = static_cast<off_t>(node.data.size());
    st->st_blocks = static_cast<blkcnt_t>((node.data.size() + 511) / 512);
    st->st_blksize = 4096;
    st->st_atim = node.modified;
    st->st_mtim = node.modified;
    st->st_ctim = node.changed;
}

std::uint64_t Open(const NodePtr& node) {
    Handles[NextHandle] = node;
    return NextHandle++;
}

int DoGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
    std::unique_lock lock(Lock);
    if (!Alive()) return -EIO;
    const NodePtr node = NodeOf(path, fi);
    if (!node) return -ENOENT;
    Fill(*node, st);
    return 0;
}

int DoReaddir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info*, fuse_readdir_flags) {
    std::unique_lock lock(Lock);
    if (!Alive()) return -EIO;
    const NodePtr node = Find(path);
    if (!node || !S_ISDIR(node->mode)) return -ENOTDIR;
    filler(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto& [name, child] : node->entries) {
        struct stat st {};
        Fill(*child, &st);
        filler(buffer, name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int DoOpen(const char* path, fuse_file_info* fi) {
    std::unique_lock lock(Lock);
    if (!Alive()) return -EIO;
    const NodePtr node = Find(path);
    if (!node) return -ENOENT;
    if ((fi->flags & O_TRUNC) != 0 && (fi->flags & O_ACCMODE) != O_RDONLY) {
        if (!Change()) return -EIO;
        node->data.clear();
        node->modified = node->changed = Now();
    }
    fi->fh = Open(node);
    return 0;
}

int DoCreate(const char* path, mode_t mode, fuse_file_info* fi) {
    std::unique_lock lock(Lock);
    std::string name;
    const NodePtr parent = Parent(path, name);
    if (!parent) return Alive() ? -ENOENT : -EIO;
    if (parent->entries.count(name) != 0) return Alive() ? -EEXIST : -EIO;
    if (!Change()) return -EIO;
    const NodePtr node = MakeNode(S_IFREG | (mode & 07777));
    const fuse_context* context = fuse_get_context();
    node->uid = context->uid;
    node->gid = context->gid;
    node->links = 1;
    parent->entries[name] = node;
    parent->modified = parent->changed = Now();
    fi->fh = Open(node);
    return 0;
}

int DoMkdir(const char* path, mode_t mode) {
    std::unique_lock lock(Lock);
    std::string name;
    const NodePtr parent = Parent(path, name);
    if (!parent) return Alive() ? -ENOENT : -EIO;
    if (parent->entries.count(name) != 0) return Alive() ? -EEXIST : -EIO;
    if (!Change()) return -EIO;
    const NodePtr node = MakeNode(S_IFDIR | (mode & 07777));
    const fuse_context* context = fuse_get_context();
    node->uid = context->uid;
    node->gid = context->gid;
    parent->entries[name] = node;
    return 0;
}

int Remove(const char* path, bool directory) {
    std::unique_lock lock(Lock);
    std::string name;
    const NodePtr parent = Parent(path, name);
    const NodePtr node = Find(path);
    if (!parent || !node) return Alive() ? -ENOENT : -EIO;
    if (directory != S_ISDIR(node->mode)) return directory ? -ENOTDIR : -EISDIR;
    if (directory && !node->entries.empty()) return -ENOTEMPTY;
    if (!Change()) return -EIO;
    parent->entries.erase(name);
    --node->links;
    node->changed = parent->modified = parent->changed = Now();
    return 0;
}

int DoUnlink(const char* path) { return Remove(path, false); }
int DoRmdir(const char* path) { return Remove(path, true); }

int DoRename(const char* from, const char* to, unsigned int flags) {
    std::unique_lock lock(Lock);
    std::string fromName;
    std::string toName;
    const NodePtr fromParent = Parent(from, fromName);
    const NodePtr toParent = Parent(to, toName);
    if (!fromParent || !toParent || fromParent->entries.count(fromName) == 0) return Alive() ? -ENOENT : -EIO;
    if ((flags & ~static_cast<unsigned int>(RENAME_EXCHANGE | RENAME_NOREPLACE)) != 0) return -EINVAL;
    const auto existing = toParent->entries.find(toName);
    const NodePtr moved = fromParent->entries[fromName];
    const timespec now = Now();
    if ((flags & RENAME_EXCHANGE) != 0) {
        if (existing == toParent->entries.end()) return -ENOENT;
        if (!Change()) return -EIO;
        const NodePtr other = existing->second;
        toParent->entries[toName] = moved;
        fromParent->entries[fromName] = other;
        moved->changed = other->changed = now;
        ++Exchanges;
        return 0;
    }
    if (existing != toParent->entries.end()) {
        if ((flags & RENAME_NOREPLACE) != 0) return -EEXIST;
        if (existing->second == moved) return 0;
        if (S_ISDIR(existing->second->mode)) return -EISDIR;
    }
    if (!Change()) return -EIO;
    if (existing != toParent->entries.end()) {
        --existing->second->links;
        existing->second->changed = now;
    }
    fromParent->entries.erase(fromName);
    toParent->entries[toName] = moved;
    moved->changed = fromParent->modified = toParent->modified = now;
    return 0;
}

int DoRead(const char*, char* buffer, std::size_t size, off_t offset, fuse_file_info* fi) {
    std::unique_lock lock(Lock);
    if (!Alive()) return -EIO;
    const NodePtr node = NodeOf(nullptr, fi);
    if (!node) return -EBADF;
    const auto at = static_cast<std::size_t>(offset);
    if (at >= node->data.size()) return 0;
    const std::size_t count = std::min(size, node->data.size() - at);
    std::memcpy(buffer, node->data.data() + at, count);
    return static_cast<int>(count);
}

int DoWrite(const char*, const char* buffer, std::size_t size, off_t offset, fuse_file_info* fi) {
    std::unique_lock lock(Lock);
    if (!Change()) return -EIO;
    const NodePtr node = NodeOf(nullptr, fi);
    if (!node) return -EBADF;
    const auto at = static_cast<std::size_t>(offset);
    if (node->data.size() < at + size) node->data.resize(at + size);
    std::memcpy(node->data.data() + at, buffer, size);
    node->modified = node->changed = Now();
    return static_cast<int>(size);
}

int DoTruncate(const char* path, off_t size, fuse_file_info* fi) {
    std::unique_lock lock(Lock);
    const NodePtr node = NodeOf(path, fi);
    if (!node) return Alive() ? -ENOENT : -EIO;
    if (!Change()) return -EIO;
    node->data.resize(static_cast<std::size_t>(size));
    node->modified = node->changed = Now();
    return 0;
}

int DoChmod(const char* path, mode_t mode, fuse_file_info* fi) {
    std::unique_lock lock(Lock);
    const NodePtr node = NodeOf(path, fi);
    if (!node) return Alive() ? -ENOENT : -EIO;
    if (!Change()) return -EIO;
    node->mode = (node->mode & S_IFMT) | (mode & 07777);
    node->changed = Now();
    return 0;
}

int DoChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    std::unique_lock lock(Lock);
    const NodePtr node = NodeOf(path, fi);
    if (!node) return Alive() ? -ENOENT : -EIO;
    if (!Change()) return -EIO;
    if (uid != static_cast<uid_t>(-1)) node->uid = uid;
    if (gid != static_cast<gid_t>(-1)) node->gid = gid;
    node->changed = Now();
    return 0;
}

int DoUtimens(const char* path, const timespec times[2], fuse_file_info* fi) {
    std::unique_lock lock(Lock);
    const NodePtr node = NodeOf(path, fi);
    if (!node) return Alive() ? -ENOENT : -EIO;
    if (!Change()) return -EIO;
    node->modified = times != nullptr && times[1].tv_nsec != UTIME_NOW ? times[1] : Now();
    node->changed = Now();
    return 0;
}

int DoFsync(const char* path, int, fuse_file_info* fi) {
    std::unique_lock lock(Lock);
    const NodePtr node = NodeOf(path, fi);
    if (!node) return Alive() ? -EBADF : -EIO;
    // A sync takes a while, as on a disk, and keeps at least what the file
    // held when it was asked for; others are served meanwhile, so that a
    // change made before the sync completes is seen as such.
    const std::string data = node->data;
    const mode_t mode = node->mode;
    if (!FailPrefix.empty() && data.starts_with(FailPrefix)) return Alive() ? -EIO : -EIO;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    lock.lock();
    if (!Change()) return -EIO;
    node->durableData = data;
    node->durableMode = mode;
    if (Journal) KeepAllEntries(Root);
    return 0;
}

int DoFsyncdir(const char* path, int, fuse_file_info*) {
    std::unique_lock lock(Lock);
    const NodePtr node = Find(path);
    if (!node) return Alive() ? -ENOENT : -EIO;
    if (!Change()) return -EIO;
    node->durableEntries = node->entries;
    node->durableMode = node->mode;
    if (Journal) KeepAllEntries(Root);
    return 0;
}

int DoRelease(const char*, fuse_file_info* fi) {
    std::unique_lock lock(Lock);
    Handles.erase(fi->fh);
    return 0;
}

int DoFlush(const char*, fuse_file_info*) {
    std::unique_lock lock(Lock);
    return Alive() ? 0 : -EIO;
}

int DoStatfs(const char*, struct statvfs* st) {
    std::unique_lock lock(Lock);
    if (!Alive()) return -EIO;
    std::memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = 4096;
    st->f_blocks = 1u << 20;
    st->f_bfree = st->f_bavail = 1u << 19;
    st->f_files = 1u << 20;
    st->f_ffree = st->f_favail = 1u << 19;
    st->f_namemax = 255;
    return 0;
}

void* DoInit(fuse_conn_info*, fuse_config* config) {
    config->use_ino = 1;
    config->hard_remove = 1;  // a removed file stays open under no name, as in a kernel file system
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->kernel_cache = 0;
    return nullptr;
}

void DoDestroy(void*) {
    std::unique_lock lock(Lock);
    const bool cut = Dead;
    Cut();
    std::ofstream(Report) << "operations " << Operations << " exchanges " << Exchanges << " cut " << (cut ? 1 : 0)
                          << "\n";
}

// Takes the tree below `path` as what the disk holds.
void Load(const NodePtr& node, const fs::path& path) {
    for (const auto& entry : fs::directory_iterator(path)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        NodePtr child;
        if (S_ISDIR(st.st_mode)) {
            child = MakeNode(st.st_mode);
            Load(child, entry.path());
        } else if (S_ISREG(st.st_mode)) {
            child = MakeNode(st.st_mode);
            std::ifstream in(entry.path(), std::ios::binary);
            child->data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            child->durableData = child->data;
            child->links = 1;
        } else {
            continue;
        }
        child->uid = st.st_uid;
        child->gid = st.st_gid;
        child->modified = st.st_mtim;
        const std::string name = entry.path().filename();
        node->entries[name] = child;
        node->durableEntries[name] = child;
    }
}

void OnCutSignal(int) { CutRequested = 1; }

}  // namespace

int main(int argc, char* argv[]) {
    const std::string mode = argc == 6 ? argv[5] : "";
    if (argc != 5 && !(argc == 6 && (mode == "journal" || mode.starts_with("fail=")))) {
        std::fprintf(stderr, "usage: %s STORE MOUNTPOINT CUT_AFTER REPORT [journal | fail=PREFIX]\n", argv[0]);
        return 2;
    }
    Store = argv[1];
    CutAfter = std::strtoull(argv[3], nullptr, 10);
    Report = argv[4];
    Journal = mode == "journal";
    if (mode.starts_with("fail=")) FailPrefix = mode.substr(5);
    Root = MakeNode(S_IFDIR | 0755);
    Load(Root, Store);
    struct sigaction action {};
    action.sa_handler = OnCutSignal;
    ::sigaction(SIGUSR1, &action, nullptr);

    fuse_operations operations{};
    operations.getattr = DoGetattr;
    operations.readdir = DoReaddir;
    operations.open = DoOpen;
    operations.create = DoCreate;
    operations.mkdir = DoMkdir;
    operations.unlink = DoUnlink;
    operations.rmdir = DoRmdir;
    operations.rename = DoRename;
    operations.read = DoRead;
    operations.write = DoWrite;
    operations.truncate = DoTruncate;
    operations.chmod = DoChmod;
    operations.chown = DoChown;
    operations.utimens = DoUtimens;
    operations.fsync = DoFsync;
    operations.fsyncdir = DoFsyncdir;
    operations.release = DoRelease;
    operations.flush = DoFlush;
    operations.statfs = DoStatfs;
    operations.init = DoInit;
    operations.destroy = DoDestroy;

    std::vector<std::string> args = {argv[0], argv[2], "-f", "-o",
                                     "default_permissions,allow_other,fsname=qelm-power-cut,subtype=qelm-power-cut"};
    std::vector<char*> fuseArgv;
    for (std::string& arg : args) fuseArgv.push_back(arg.data());
    return fuse_main(static_cast<int>(fuseArgv.size()), fuseArgv.data(), &operations, nullptr);
}
