// A spool user who tries to stall, end, fill or undo a run: the user nobody,
// in a folder of their own under Users, beside 20 other users' letters that
// need correcting. Whatever they do, the others' letters are corrected (or,
// where the run must end, each is whole), nothing outside the spool changes,
// no temporary file stays, and their own letter is as it was or as the rules
// make it.
//
// The spool is made below $QELM_TEST_BASE when it is set (a directory on the
// file system to try: ext4, xfs, btrfs, tmpfs, overlay, FUSE), else below the
// temporary directory. Needs root, to become nobody.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <linux/fs.h>
#include <linux/fscrypt.h>
#include <linux/loop.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "e2e/program.h"
#include "e2e/spool_fixture.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

constexpr int kOtherUsers = 20;

std::string StatusOnly() { return EnglishBanner() + "QELM Spool found...\r\n\r\n"; }

struct stat Lstat(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

const passwd& Nobody() {
    static const passwd user = *::getpwnam("nobody");
    return user;
}

void BecomeNobody() {
    if (::setgroups(0, nullptr) != 0 || ::setgid(Nobody().pw_gid) != 0 || ::setuid(Nobody().pw_uid) != 0) ::_exit(2);
}

// The inode flags of a path (chattr); false where the file system has none.
bool SetInodeFlags(const std::string& path, int add, int remove) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    const bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                      (flags = (flags | add) & ~remove, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0) ::close(fd);
    return done;
}

// A default ACL on `directory` that grants user 4242 access to new files:
// every file made there gets an access ACL of its own. False where the file
// system has no ACLs.
bool SetDefaultAcl(const std::string& directory) {
    struct Entry {
        std::uint16_t tag, permissions;
        std::uint32_t id;
    };
    constexpr std::uint32_t kNoId = 0xFFFFFFFF;
    const Entry entries[] = {{0x01, 6, kNoId}, {0x02, 6, 4242}, {0x04, 4, kNoId}, {0x10, 6, kNoId}, {0x20, 4, kNoId}};
    std::string value("\x02\0\0\0", 4);
    value.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return ::setxattr(directory.c_str(), "system.posix_acl_default", value.data(), value.size(), 0) == 0;
}

// Something the hostile user does in a process of their own while the run
// goes on; ended (SIGKILL) and reaped when it goes.
class AsNobody {
public:
    explicit AsNobody(const std::function<void()>& body) {
        pid_ = ::fork();
        if (pid_ == 0) {
            BecomeNobody();
            body();
            ::_exit(0);
        }
    }
    ~AsNobody() { Stop(); }
    AsNobody(const AsNobody&) = delete;
    AsNobody& operator=(const AsNobody&) = delete;

    // Waits for it to end by itself; its exit status.
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Whether the file system says where the holes of `path` are: one that
// does not (a FUSE file system without lseek) makes a sparse letter cost
// the time of its size.
bool ReportsHoles(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    const bool reports = fd >= 0 && ::fstat(fd, &status) == 0 && ::lseek(fd, 0, SEEK_HOLE) < status.st_size;
    if (fd >= 0) ::close(fd);
    return reports;
}

// A small ext4 file system of its own, in an image file on a loop device;
// unmounted and detached when it goes, also when the test fails.
class Ext4Image {
public:
    Ext4Image(const std::string& image, const std::string& mountPoint, int megabytes, int reservePercent,
              const std::string& features = "")
        : mountPoint_(mountPoint) {
        const std::string make = "mkfs.ext4 -q -F -b 4096 -m " + std::to_string(reservePercent) +
                                 (features.empty() ? "" : " -O " + features) + " '" + image + "' " +
                                 std::to_string(megabytes) + "M >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
            why_ = "mkfs.ext4 failed or is missing (e2fsprogs)";
            return;
        }
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int number = control >= 0 ? ::ioctl(control, LOOP_CTL_GET_FREE) : -1;
        if (control >= 0) ::close(control);
        const int file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
        if (number >= 0) loop_ = ::open(("/dev/loop" + std::to_string(number)).c_str(), O_RDWR | O_CLOEXEC);
        if (loop_ < 0 || file < 0 || ::ioctl(loop_, LOOP_SET_FD, file) != 0) {
            why_ = std::string("no loop device: ") + std::strerror(errno);
            if (file >= 0) ::close(file);
            return;
        }
        ::close(file);
        attached_ = true;
        loop_info64 info{};
        info.lo_flags = LO_FLAGS_AUTOCLEAR;  // detached by the unmount
        ::ioctl(loop_, LOOP_SET_STATUS64, &info);
        MakeDirs(mountPoint);
        if (::mount(("/dev/loop" + std::to_string(number)).c_str(), mountPoint.c_str(), "ext4", 0, nullptr) != 0) {
            why_ = std::string("cannot mount ext4: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~Ext4Image() {
        if (mounted_ && ::umount(mountPoint_.c_str()) != 0) ::umount2(mountPoint_.c_str(), MNT_DETACH);
        if (attached_) ::ioctl(loop_, LOOP_CLR_FD, 0);
        if (loop_ >= 0) ::close(loop_);
    }
    Ext4Image(const Ext4Image&) = delete;
    Ext4Image& operator=(const Ext4Image&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    std::string mountPoint_;
    std::string why_;
    int loop_ = -1;
    bool attached_ = false;
    bool mounted_ = false;
};

class HostileTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!RunningAsRoot() || ::getpwnam("nobody") == nullptr)
            GTEST_SKIP() << "the hostile user is nobody, and only root can become nobody";
        const char* chosen = std::getenv("QELM_TEST_BASE");
        std::string pattern = (chosen != nullptr && chosen[0] != '\0' ? std::string(chosen)
                                                                       : fs::temp_directory_path().string()) +
                              "/qelm-hostile-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern << ": " << std::strerror(errno);
        base_ = pattern;
        ::chmod(base_.c_str(), 0755);
        ResetIniDirectory();
        MakeSpool(base_ + "/spool");
        outside_ = base_ + "/outside";
        WriteFile(outside_ + "/secret", "not a letter, outside the spool\n");
        outsideBefore_ = Lstat(outside_ + "/secret");
    }

    void TearDown() override {
        if (base_.empty()) return;
        SetInodeFlags(hostile_, 0, FS_APPEND_FL | FS_IMMUTABLE_FL);
        if (HasFailure()) {
            std::fprintf(stderr, "kept test directory: %s\n", base_.c_str());
            return;
        }
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    // A spool at `spool`: the 20 other users' letters (of owners 2000 to
    // 2019) and nobody's own folder.
    void MakeSpool(const std::string& spool) {
        users_ = spool + "/Users";
        hostile_ = users_ + "/nobody";
        MakeDirs(hostile_);
        ::chmod(spool.c_str(), 0755);
        ::chmod(users_.c_str(), 0755);
        ASSERT_EQ(::chown(hostile_.c_str(), Nobody().pw_uid, Nobody().pw_gid), 0);
        others_.clear();
        for (int i = 0; i < kOtherUsers; ++i) {
            const std::string path = users_ + "/user" + std::to_string(i) + "/letter";
            others_[path] = LfLetter(2000 + 100 * i, i);
            WriteFile(path, others_[path]);
            ASSERT_EQ(::chown(path.c_str(), 2000 + i, 2000 + i), 0);
        }
        PointIniAt(spool);
    }

    // nobody's letter, owned by nobody.
    void WriteHostile(const std::string& name, const std::string& content) {
        const std::string path = hostile_ + "/" + name;
        WriteFile(path, content);
        ASSERT_EQ(::lchown(path.c_str(), Nobody().pw_uid, Nobody().pw_gid), 0);
    }

    // What holds after every case: the others' letters corrected (or, when
    // the run ended early, each whole), nothing outside the spool changed,
    // no temporary file anywhere.
    void ExpectTheRestUnharmed(bool runEnded) {
        for (const auto& [path, original] : others_) {
            const std::string now = ReadFile(path);
            if (runEnded && now == original) continue;
            EXPECT_TRUE(now == Corrected(original)) << path << " is not corrected";
        }
        EXPECT_EQ(ReadFile(outside_ + "/secret"), "not a letter, outside the spool\n");
        const struct stat after = Lstat(outside_ + "/secret");
        EXPECT_EQ(after.st_mtim.tv_nsec, outsideBefore_.st_mtim.tv_nsec);
        EXPECT_EQ(after.st_ctim.tv_nsec, outsideBefore_.st_ctim.tv_nsec);
        for (const auto& entry : fs::recursive_directory_iterator(users_))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".qelm-corrector-")) << entry.path();
    }

    std::string base_;
    std::string users_;
    std::string hostile_;
    std::string outside_;
    struct stat outsideBefore_ {};
    std::map<std::string, std::string> others_;
};

// The user's change, made the moment the corrector begins to read their
// letter.
enum class Swap { Link, Fifo, Directory, OtherFile, Chmod };

TEST_F(HostileTest, NameSwappedRightAfterTheOpenLeavesTheLetterForTheNextRun) {
    struct Case {
        const char* name;
        Swap swap;
    };
    const Case cases[] = {
        {"a link to a file outside the spool", Swap::Link},
        {"a FIFO", Swap::Fifo},
        {"a directory", Swap::Directory},
        {"another file", Swap::OtherFile},
        {"chmod 600 during the read", Swap::Chmod},
    };
    const std::string original = LfLetter(20u << 20, 99);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeSpool(base_ + "/spool-" + std::to_string(static_cast<int>(c.swap)));
        const std::string letter = hostile_ + "/letter";
        const std::string swap = hostile_ + "/.swap";  // the walk passes over dot names
        const std::string moved = hostile_ + "/.moved";
        WriteHostile("letter", original);
        switch (c.swap) {
            case Swap::Link: ASSERT_EQ(::symlink((outside_ + "/secret").c_str(), swap.c_str()), 0); break;
            case Swap::Fifo: ASSERT_EQ(::mkfifo(swap.c_str(), 0666), 0); break;
            case Swap::Directory: WriteFile(swap + "/inside", "in the directory\n"); break;
            case Swap::OtherFile: WriteFile(swap, "another file\n"); break;
            case Swap::Chmod: break;
        }
        if (c.swap != Swap::Chmod) {
            ASSERT_EQ(::lchown(swap.c_str(), Nobody().pw_uid, Nobody().pw_gid), 0);
        }

        // The user waits, with inotify, for the corrector to open the letter
        // and begin to read it (its first read comes right after the open
        // and the look at what it opened).
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        AsNobody user([&] {
            const int watch = ::inotify_init1(IN_CLOEXEC);
            if (watch < 0 || ::inotify_add_watch(watch, letter.c_str(), IN_ACCESS) < 0) ::_exit(3);
            if (::write(ready[1], "", 1) != 1) ::_exit(3);
            pollfd event{watch, POLLIN, 0};
            if (::poll(&event, 1, 60000) != 1) ::_exit(4);
            const bool done = c.swap == Swap::Chmod ? ::chmod(letter.c_str(), 0600) == 0
                                                    : ::rename(letter.c_str(), moved.c_str()) == 0 &&
                                                          ::rename(swap.c_str(), letter.c_str()) == 0;
            ::_exit(done ? 0 : 5);
        });
        ::close(ready[1]);
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        const RunResult run = RunProgram();
        ASSERT_EQ(user.Wait(), 0) << "the swap was not made";

        EXPECT_EQ(run.exit_status, 0) << run.err;
        EXPECT_EQ(Visible(run.out), Visible(Summary(kOtherUsers + 1, kOtherUsers)));
        ExpectTheRestUnharmed(false);
        // The letter, wherever the user put it, is as it was; what took its
        // name is untouched.
        EXPECT_TRUE(ReadFile(c.swap == Swap::Chmod ? letter : moved) == original);
        const struct stat now = Lstat(letter);
        switch (c.swap) {
            case Swap::Link: EXPECT_TRUE(S_ISLNK(now.st_mode)); break;
            case Swap::Fifo: EXPECT_TRUE(S_ISFIFO(now.st_mode)); break;
            case Swap::Directory: EXPECT_EQ(ReadFile(letter + "/inside"), "in the directory\n"); break;
            case Swap::OtherFile: EXPECT_EQ(ReadFile(letter), "another file\n"); break;
            case Swap::Chmod: EXPECT_EQ(now.st_mode & 07777, 0600u); break;
        }
    }
}

// What the user does to the corrector's copy, made in their own folder, the
// moment it appears there.
enum class CopyTaken { Removed, Renamed, Substituted };

TEST_F(HostileTest, CopyTakenAwayOrSubstitutedNeverTakesTheLettersPlace) {
    struct Case {
        const char* name;
        CopyTaken act;
    };
    const Case cases[] = {
        {"the copy removed", CopyTaken::Removed},
        {"the copy renamed", CopyTaken::Renamed},
        {"the user's own file put under the copy's name", CopyTaken::Substituted},
    };
    // Large enough that the copy is still being written when the user acts.
    const std::string original = LfLetter(20u << 20, 41);
    const std::string mine = "the user's own file\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeSpool(base_ + "/spool-copy-" + std::to_string(static_cast<int>(c.act)));
        WriteHostile("letter", original);
        WriteHostile(".mine", mine);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const std::string folder = hostile_;
        AsNobody user([&] {
            const int watch = ::inotify_init1(IN_CLOEXEC);
            if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CREATE) < 0) ::_exit(3);
            if (::write(ready[1], "", 1) != 1) ::_exit(3);
            alignas(inotify_event) char events[4096];
            for (;;) {
                pollfd event{watch, POLLIN, 0};
                if (::poll(&event, 1, 60000) != 1) ::_exit(4);
                const ssize_t got = ::read(watch, events, sizeof events);
                for (char* at = events; at < events + got;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(at);
                    at += sizeof(inotify_event) + e->len;
                    const std::string name = e->len > 0 ? e->name : "";
                    if (!name.starts_with(".qelm-corrector-")) continue;
                    const std::string copy = folder + "/" + name;
                    bool done = false;
                    switch (c.act) {
                        case CopyTaken::Removed: done = ::unlink(copy.c_str()) == 0; break;
                        case CopyTaken::Renamed: done = ::rename(copy.c_str(), (folder + "/.taken").c_str()) == 0; break;
                        case CopyTaken::Substituted: done = ::rename((folder + "/.mine").c_str(), copy.c_str()) == 0; break;
                    }
                    ::_exit(done ? 0 : 5);
                }
            }
        });
        ::close(ready[1]);
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        const RunResult run = RunProgram();
        ASSERT_EQ(user.Wait(), 0) << "the user did not get at the copy";

        EXPECT_EQ(run.exit_status, 0) << run.err;
        EXPECT_EQ(Visible(run.out), Visible(Summary(kOtherUsers + 1, kOtherUsers)));
        EXPECT_TRUE(ReadFile(hostile_ + "/letter") == original) << "the letter is not as it was";
        if (c.act == CopyTaken::Substituted) {
            // The user's file stays where they put it, untouched; it is theirs
            // to remove, not the run's.
            const std::vector<std::string> left = Temporaries(hostile_);
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(ReadFile(left.front()), mine);
            ASSERT_EQ(::unlink(left.front().c_str()), 0);
        }
        if (c.act == CopyTaken::Renamed) {
            // What the user took is the user's now, not a file of the run's.
            EXPECT_EQ(Lstat(hostile_ + "/.taken").st_uid, Nobody().pw_uid);
        }
        ExpectTheRestUnharmed(false);
    }
}

// How the user keeps their letter busy through the run.
enum class Busy { Running, ReadLease, WriteLease, OpenForReading, OpenForWriting };

TEST_F(HostileTest, BusyLetterIsLeftAndTheRunGoesOn) {
    struct Case {
        const char* name;
        Busy busy;
    };
    const Case cases[] = {
        {"a program running from the letter", Busy::Running},
        {"a read lease on it", Busy::ReadLease},
        {"a write lease on it", Busy::WriteLease},
        {"held open for reading", Busy::OpenForReading},
        {"held open for writing", Busy::OpenForWriting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeSpool(base_ + "/spool-busy-" + std::to_string(static_cast<int>(c.busy)));
        const std::string letter = hostile_ + "/letter";
        if (c.busy == Busy::Running) {
            WriteHostile("letter", ReadFile("/bin/sleep"));
            ASSERT_EQ(::chmod(letter.c_str(), 0755), 0);
        } else {
            WriteHostile("letter", LfLetter(64u << 10, 23));
        }
        const std::string original = ReadFile(letter);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        AsNobody user([&] {
            ::close(ready[0]);
            ::signal(SIGIO, SIG_IGN);  // a lease broken is not the end of the holder
            if (c.busy == Busy::Running) {
                // This process becomes the program, so that stopping it ends it.
                ::fcntl(ready[1], F_SETFD, FD_CLOEXEC);
                if (::write(ready[1], "", 1) != 1) ::_exit(3);
                ::execl(letter.c_str(), "sleep", "60", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            const int mode = c.busy == Busy::OpenForWriting || c.busy == Busy::WriteLease ? O_WRONLY : O_RDONLY;
            const int fd = ::open(letter.c_str(), mode | O_CLOEXEC);
            if (fd < 0) ::_exit(3);
            if (c.busy == Busy::ReadLease && ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) ::_exit(4);
            if (c.busy == Busy::WriteLease && ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) ::_exit(4);
            if (::write(ready[1], "", 1) != 1) ::_exit(3);
            ::pause();
        });
        ::close(ready[1]);
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the user could not make the letter busy";
        ::close(ready[0]);
        if (c.busy == Busy::Running) ::usleep(200000);  // the program runs from the letter by now
        const auto begin = std::chrono::steady_clock::now();
        const RunResult run = RunProgram();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        user.Stop();

        EXPECT_EQ(run.exit_status, 0) << run.err;
        EXPECT_EQ(Visible(run.out), Visible(Summary(kOtherUsers + 1, kOtherUsers)));
        EXPECT_TRUE(ReadFile(letter) == original) << "the busy letter changed";
        ExpectTheRestUnharmed(false);
        std::printf("%s: run %.3f s\n", c.name, seconds);
    }
}

TEST_F(HostileTest, FolderMovedAheadOfTheWalkIsWalkedOnce) {
    // The user keeps moving one folder into the sibling folders that the
    // walk has listed and not yet entered; the walk meets it again and
    // again, and must read it once at most.
    constexpr int kSiblings = 83;
    for (int i = 0; i < kSiblings; ++i) {
        const std::string sibling = hostile_ + "/s" + std::to_string(i);
        MakeDirs(sibling);
        ASSERT_EQ(::chown(sibling.c_str(), Nobody().pw_uid, Nobody().pw_gid), 0);
    }
    WriteHostile("s0/moving/a", Letter("a"));
    WriteHostile("s0/moving/b", Letter("b"));
    ASSERT_EQ(::chown((hostile_ + "/s0/moving").c_str(), Nobody().pw_uid, Nobody().pw_gid), 0);
    // The siblings in the order the walk takes them (the listing's).
    std::vector<std::string> order;
    for (const auto& entry : fs::directory_iterator(hostile_)) order.push_back(entry.path().string());
    ASSERT_EQ(::rename((hostile_ + "/s0/moving").c_str(), (order.front() + "/moving").c_str()), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    AsNobody user([&] {
        // Each time the walk has read the folder's last letter, the folder
        // goes into the next sibling.
        const int watch = ::inotify_init1(IN_CLOEXEC);
        if (watch < 0 || ::inotify_add_watch(watch, (order.front() + "/moving").c_str(), IN_ACCESS) < 0) ::_exit(3);
        if (::write(ready[1], "", 1) != 1) ::_exit(3);
        alignas(inotify_event) char events[4096];
        for (std::size_t at = 0; at + 1 < order.size();) {
            const ssize_t got = ::read(watch, events, sizeof events);
            if (got <= 0) ::_exit(4);
            for (char* e = events; e < events + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(e);
                e += sizeof(inotify_event) + event->len;
                if (event->len == 0 || std::string(event->name) != "b" || at + 1 >= order.size()) continue;
                ::rename((order[at] + "/moving").c_str(), (order[at + 1] + "/moving").c_str());
                ++at;
            }
        }
    });
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const RunResult run = RunProgram();
    user.Stop();
    EXPECT_EQ(run.exit_status, 0) << run.err;
    // The two letters are met once, or not at all when the folder was
    // always elsewhere than where the walk looked.
    const std::size_t at = run.out.find("Files found: ");
    ASSERT_NE(at, std::string::npos) << Visible(run.out);
    const int found = std::stoi(run.out.substr(at + 13));
    EXPECT_GE(found, kOtherUsers);
    EXPECT_LE(found, kOtherUsers + 2) << "the moving folder was walked more than once";
    EXPECT_TRUE(run.out.ends_with(CountsLine(found, kOtherUsers))) << Visible(run.out);
    ExpectTheRestUnharmed(false);
}

TEST_F(HostileTest, LetterWithAHundredNamesIsCopiedOncePerRun) {
    // 100 more names for one 4 MiB letter that needs correcting: one copy
    // per run, under the first name met; the other names keep the letter.
    constexpr int kNames = 100;
    const std::string original = LfLetter(4u << 20, 31);
    WriteHostile("letter", original);
    const std::string letter = hostile_ + "/letter";
    for (int i = 0; i < kNames; ++i)
        ASSERT_EQ(::link(letter.c_str(), (hostile_ + "/name" + std::to_string(i)).c_str()), 0);
    const ino_t old = Lstat(letter).st_ino;
    rusage before {};
    ::getrusage(RUSAGE_CHILDREN, &before);
    const RunResult run = RunProgram();
    rusage after {};
    ::getrusage(RUSAGE_CHILDREN, &after);

    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(Visible(run.out), Visible(Summary(kOtherUsers + kNames + 1, kOtherUsers + 1)));
    ExpectTheRestUnharmed(false);
    int copies = 0;
    for (const auto& entry : fs::directory_iterator(hostile_)) {
        const std::string now = ReadFile(entry.path().string());
        if (Lstat(entry.path().string()).st_ino == old) {
            EXPECT_TRUE(now == original) << entry.path();
        } else {
            ++copies;
            EXPECT_TRUE(now == Corrected(original)) << entry.path();
        }
    }
    const long written = (after.ru_oublock - before.ru_oublock) / 2048;  // 512-byte blocks to MiB
    std::printf("letter with %d more names: %d copies, about %ld MiB written by the run\n", kNames, copies, written);
    EXPECT_EQ(copies, 1);
}

TEST_F(HostileTest, MillionNamesFolderIsWalkedInBoundedMemory) {
    // One folder with 1,000,000 names of 255 bytes, hard links of a few
    // letters that need correcting (they cost next to no inodes; ext4 gives
    // a file at most 65,000 names), and 300 letters of their own among them,
    // all corrected while the folder is listed.
    constexpr int kNames = 1000000;
    constexpr int kNamesPerLetter = 60000;
    constexpr int kLinked = (kNames + kNamesPerLetter - 1) / kNamesPerLetter;
    constexpr int kLetters = 300;
    auto longName = [](const char* kind, int i) {
        std::string name = std::string(kind) + std::to_string(i) + "-";
        return name + std::string(255 - name.size(), 'x');
    };
    const std::string original = LfLetter(1000, 11);
    std::set<ino_t> old;
    std::string source;
    for (int i = 0; i < kNames; ++i) {
        const std::string path = hostile_ + "/" + longName("n", i);
        if (i % kNamesPerLetter == 0) {
            WriteHostile(longName("n", i), original);
            source = path;
            old.insert(Lstat(path).st_ino);
        } else if (::link(source.c_str(), path.c_str()) != 0) {
            const int error = errno;
            ASSERT_EQ(error, ENOSPC) << std::strerror(error);
            GTEST_SKIP() << "no room here for a folder of a million names";
        }
    }
    std::map<std::string, std::string> letters;
    for (int i = 0; i < kLetters; ++i) {
        const std::string name = longName("letter", i);
        letters[name] = LfLetter(2000 + static_cast<std::size_t>(i), 100 + static_cast<unsigned>(i));
        WriteHostile(name, letters[name]);
    }

    RunOptions options;
    options.timeout_seconds = 600;
    const auto begin = std::chrono::steady_clock::now();
    const RunResult run = RunProgram(options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("folder of %d names of 255 bytes: run %.1f s, peak RSS %.1f MiB\n", kNames, seconds,
                static_cast<double>(run.peak_rss_kib) / 1024);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(Visible(run.out), Visible(Summary(kOtherUsers + kNames + kLetters, kOtherUsers + kLinked + kLetters)));
    // Under the sanitizers the peak counts their own bookkeeping (shadow
    // memory, freed blocks held back), hundreds of MiB; the optimised build
    // measures the program.
    if (!kSanitized) {
        EXPECT_LT(run.peak_rss_kib, 64 << 10) << "KiB";
    }
    ExpectTheRestUnharmed(false);
    for (const auto& [name, content] : letters) EXPECT_TRUE(ReadFile(hostile_ + "/" + name) == Corrected(content)) << name;
    int copies = 0;
    for (const auto& entry : fs::directory_iterator(hostile_)) {
        if (entry.path().filename().string().starts_with("letter")) continue;
        if (!old.contains(Lstat(entry.path().string()).st_ino)) ++copies;
    }
    EXPECT_EQ(copies, kLinked);
}

// Adds a 64-byte key to the file system of `fd`; its identifier.
bool AddEncryptionKey(int fd, std::uint8_t (&identifier)[FSCRYPT_KEY_IDENTIFIER_SIZE]) {
    std::vector<std::uint8_t> buffer(sizeof(fscrypt_add_key_arg) + 64, 0);
    auto* arg = reinterpret_cast<fscrypt_add_key_arg*>(buffer.data());
    arg->key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    arg->raw_size = 64;
    for (int i = 0; i < 64; ++i) buffer[sizeof(fscrypt_add_key_arg) + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + 1);
    if (::ioctl(fd, FS_IOC_ADD_ENCRYPTION_KEY, arg) != 0) return false;
    std::memcpy(identifier, arg->key_spec.u.identifier, sizeof identifier);
    return true;
}

TEST_F(HostileTest, LetterWhoseEncryptionKeyWasRemovedIsLeft) {
    Ext4Image volume(base_ + "/crypt.img", base_ + "/crypt", 64, 0, "encrypt");
    if (!volume.mounted()) GTEST_SKIP() << volume.why();
    const std::string mount = base_ + "/crypt";
    MakeSpool(mount + "/spool");
    const int root = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    std::uint8_t identifier[FSCRYPT_KEY_IDENTIFIER_SIZE] = {};
    const bool added = AddEncryptionKey(root, identifier);
    const int error = errno;
    if (!added) {
        ::close(root);
        GTEST_SKIP() << "no file encryption here: " << std::strerror(error);
    }
    // nobody's folder, encrypted, with a letter that needs correcting.
    const std::string folder = hostile_ + "/secret";
    MakeDirs(folder);
    ASSERT_EQ(::chown(folder.c_str(), Nobody().pw_uid, Nobody().pw_gid), 0);
    {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        fscrypt_policy_v2 policy{};
        policy.version = FSCRYPT_POLICY_V2;
        policy.contents_encryption_mode = FSCRYPT_MODE_AES_256_XTS;
        policy.filenames_encryption_mode = FSCRYPT_MODE_AES_256_CTS;
        policy.flags = FSCRYPT_POLICY_FLAGS_PAD_32;
        std::memcpy(policy.master_key_identifier, identifier, sizeof identifier);
        ASSERT_EQ(::ioctl(fd, FS_IOC_SET_ENCRYPTION_POLICY, &policy), 0) << std::strerror(errno);
        ::close(fd);
    }
    const std::string original = "Subject: encrypted\n\nits key goes\n";
    WriteHostile("secret/letter", original);
    fscrypt_remove_key_arg remove{};
    remove.key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    std::memcpy(remove.key_spec.u.identifier, identifier, sizeof identifier);
    ::sync();
    ASSERT_EQ(::ioctl(root, FS_IOC_REMOVE_ENCRYPTION_KEY, &remove), 0) << std::strerror(errno);

    const RunResult run = RunProgram();
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(Visible(run.out), Visible(Summary(kOtherUsers + 1, kOtherUsers)));
    ExpectTheRestUnharmed(false);
    // With the key back, the letter is as it was.
    ASSERT_TRUE(AddEncryptionKey(root, identifier));
    EXPECT_EQ(ReadFile(folder + "/letter"), original);
    ::ioctl(root, FS_IOC_REMOVE_ENCRYPTION_KEY, &remove);
    ::close(root);
    others_.clear();
    fs::remove_all(mount + "/spool");
}

TEST_F(HostileTest, SixteenTebibyteSparseLetterCostsTheTimeAndBlocksOfItsData) {
    // As large as ext4 allows with room for what the correction adds.
    constexpr off_t kSize = (off_t{16} << 40) - (off_t{1} << 20);
    const std::string head = "Head of a sparse letter\n";
    const std::string tail = "its tail\n";
    WriteHostile("letter", head);
    const std::string letter = hostile_ + "/letter";
    {
        const int fd = ::open(letter.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const bool made = ::pwrite(fd, tail.data(), tail.size(), kSize - static_cast<off_t>(tail.size())) ==
                          static_cast<ssize_t>(tail.size());
        const int error = errno;
        ::close(fd);
        if (!made) GTEST_SKIP() << "this file system takes no file of 16 TiB: " << std::strerror(error);
    }
    if (!ReportsHoles(letter)) GTEST_SKIP() << "this file system does not report holes (SEEK_HOLE)";
    const struct stat before = Lstat(letter);

    RunOptions options;
    options.timeout_seconds = 120;  // reading the hole would take half a day
    const auto begin = std::chrono::steady_clock::now();
    const RunResult run = RunProgram(options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(Visible(run.out), Visible(Summary(kOtherUsers + 1, kOtherUsers + 1)));
    ExpectTheRestUnharmed(false);

    const struct stat after = Lstat(letter);
    std::printf("16 TiB sparse letter: run %.2f s, blocks %lld before, %lld after\n", seconds,
                static_cast<long long>(before.st_blocks), static_cast<long long>(after.st_blocks));
    // Two LFs became CR LF, and the terminator block was added.
    const std::string corrected_tail = "its tail\r\n\r\n\r\n.\r\n\r\n";
    EXPECT_EQ(after.st_size, kSize + 2 + 9);
    EXPECT_LE(after.st_blocks, before.st_blocks + 16) << "the copy wrote the hole";
    const int fd = ::open(letter.c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes(head.size() + 1, '\0');
    EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(Visible(bytes), Visible("Head of a sparse letter\r\n"));
    bytes.assign(corrected_tail.size() + 4, 'x');
    EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), after.st_size - static_cast<off_t>(bytes.size())),
              static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(Visible(bytes), Visible(std::string(4, '\0') + corrected_tail));
    ::close(fd);
}

TEST_F(HostileTest, LetterAsLargeAsTheFileSystemAllowsIsLeftAlone) {
    // Its correction would be larger than any file there may be.
    const std::string head = "Head of the largest letter\n";
    const std::string tail = "its tail\n";
    WriteHostile("letter", head);
    const std::string letter = hostile_ + "/letter";
    const int fd = ::open(letter.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    off_t largest = std::numeric_limits<off_t>::max();
    if (::ftruncate(fd, largest) != 0) {
        off_t low = 0;  // takes a file this large
        for (off_t high = largest; high - low > 1;) {
            const off_t middle = low + (high - low) / 2;
            (::ftruncate(fd, middle) == 0 ? low : high) = middle;
        }
        largest = low;
    }
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), largest - static_cast<off_t>(tail.size())),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
    if (!ReportsHoles(letter)) GTEST_SKIP() << "this file system does not report holes (SEEK_HOLE)";

    const RunResult run = RunProgram();
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(Visible(run.out), Visible(Summary(kOtherUsers + 1, kOtherUsers)));
    ExpectTheRestUnharmed(false);
    EXPECT_EQ(Lstat(letter).st_size, largest);
    const int check = ::open(letter.c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes(head.size(), '\0');
    EXPECT_EQ(::pread(check, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(check);
    EXPECT_EQ(bytes, head);
}

TEST_F(HostileTest, LetterExtendedThroughTheRunEndsInBoundedTime) {
    WriteHostile("letter", "Subject: growing\n\nwithout end\n");
    const std::string letter = hostile_ + "/letter";
    // 64 MiB more every millisecond, for as long as the run lasts.
    AsNobody user([&] {
        const int fd = ::open(letter.c_str(), O_WRONLY | O_CLOEXEC);
        for (off_t size = 1 << 20; fd >= 0; size += off_t{64} << 20) {
            ::ftruncate(fd, size);
            ::usleep(1000);
        }
    });
    RunOptions options;
    options.timeout_seconds = 60;
    const RunResult run = RunProgram(options);
    user.Stop();
    EXPECT_EQ(run.exit_status, 0) << run.err;
    // Corrected only if it happened to stand still for the whole correction.
    EXPECT_TRUE(run.out == Summary(kOtherUsers + 1, kOtherUsers) || run.out == Summary(kOtherUsers + 1, kOtherUsers + 1))
        << Visible(run.out);
    ExpectTheRestUnharmed(false);
    const std::string start = "Subject: growing\n\nwithout end\n";
    const std::string correctedStart = "Subject: growing\r\n\r\nwithout end\r\n";
    std::string bytes(correctedStart.size(), '\0');
    const int fd = ::open(letter.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    EXPECT_TRUE(bytes.starts_with(start) || bytes == correctedStart) << Visible(bytes);
}

TEST_F(HostileTest, CopyThatWouldReachRootsReserveEndsTheRunDiskFull) {
    Ext4Image volume(base_ + "/ext4.img", base_ + "/ext4", 64, 5);
    if (!volume.mounted()) GTEST_SKIP() << volume.why();
    const std::string mount = base_ + "/ext4";
    MakeSpool(mount + "/spool");
    others_.clear();  // the run ends at nobody's letter; only theirs is here
    for (int i = 0; i < kOtherUsers; ++i) fs::remove_all(users_ + "/user" + std::to_string(i));
    const std::string original = LfLetter(8u << 20, 5);
    WriteHostile("letter", original);

    // Room for ordinary users is left, but less than the copy needs.
    struct statvfs volumeState {};
    ASSERT_EQ(::statvfs(mount.c_str(), &volumeState), 0);
    const std::uint64_t unit = volumeState.f_frsize;
    const std::uint64_t leave = 4u << 20;
    ASSERT_GT(volumeState.f_bavail * unit, leave);
    {
        const std::string filler = mount + "/filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(1 << 16, 'f');
        while (::statvfs(mount.c_str(), &volumeState) == 0 && volumeState.f_bavail * unit > leave + block.size())
            ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        ::fsync(fd);
        ::close(fd);
    }
    ASSERT_EQ(::statvfs(mount.c_str(), &volumeState), 0);
    const std::uint64_t reserve = (volumeState.f_bfree - volumeState.f_bavail) * unit;

    // What ordinary users may still use, sampled through the run.
    std::atomic<bool> running{true};
    std::uint64_t lowest = volumeState.f_bavail;
    std::thread sampler([&] {
        struct statvfs sample {};
        while (running) {
            if (::statvfs(mount.c_str(), &sample) == 0) lowest = std::min<std::uint64_t>(lowest, sample.f_bavail);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const RunResult run = RunProgram();
    running = false;
    sampler.join();

    std::printf("ext4 of 64 MiB, reserve %llu KiB: lowest space for ordinary users during the run %llu KiB\n",
                static_cast<unsigned long long>(reserve >> 10), static_cast<unsigned long long>(lowest * unit >> 10));
    EXPECT_EQ(run.exit_status, 1);
    ExpectReport(run.err, "EInOutError", "Disk full\\.");
    EXPECT_EQ(Visible(run.out), Visible(StatusOnly()));
    EXPECT_GT(lowest, 0u) << "the run wrote into root's reserve";
    EXPECT_TRUE(ReadFile(hostile_ + "/letter") == original);
    ExpectTheRestUnharmed(true);
}

TEST_F(HostileTest, LetterFullOfAttributesInAFolderWithADefaultAclIsCorrected) {
    const std::string original = "Subject: attributes\n\nfull of them\n";
    WriteHostile("letter", original);
    const std::string letter = hostile_ + "/letter";
    // Attributes until not even the smallest one fits any more (ext4 keeps
    // a few KiB of them per file). File systems without such a limit (xfs,
    // btrfs, tmpfs, where they take the file system's own space) stop at
    // 64 KiB: their attributes must be kept all the same.
    std::map<std::string, std::string> attributes;
    int count = 0;
    std::size_t total = 0;
    for (const std::size_t size : {200, 50, 10, 1}) {
        for (; total < (64u << 10); ++count, total += size) {
            const std::string name = "user.f" + std::to_string(count);
            const std::string value(size, static_cast<char>('a' + count % 26));
            if (::setxattr(letter.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) break;
            attributes[name] = value;
        }
    }
    if (attributes.empty()) GTEST_SKIP() << "this file system keeps no user attributes";
    if (!SetDefaultAcl(hostile_)) GTEST_SKIP() << "this file system keeps no ACLs";

    const RunResult run = RunProgram();
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(Visible(run.out), Visible(Summary(kOtherUsers + 1, kOtherUsers + 1)));
    ExpectTheRestUnharmed(false);
    EXPECT_EQ(ReadFile(letter), Corrected(original));
    for (const auto& [name, value] : attributes) {
        char got[256] = {};
        const ssize_t size = ::getxattr(letter.c_str(), name.c_str(), got, sizeof got);
        EXPECT_EQ(std::string(got, size > 0 ? static_cast<std::size_t>(size) : 0), value) << name;
    }
    EXPECT_EQ(::getxattr(letter.c_str(), "system.posix_acl_access", nullptr, 0), -1) << "the letter gained an ACL";
}

TEST_F(HostileTest, SetGidLetterUnderRestrictSuidSgidIsCorrectedWithoutTheBit) {
    const std::string original = "Subject: set-gid\n\nchmod 2664\n";
    WriteHostile("letter", original);
    const std::string letter = hostile_ + "/letter";
    ASSERT_EQ(::chmod(letter.c_str(), 02664), 0);
    RunOptions options;
    options.restrict_set_id = true;
    const RunResult run = RunProgram(options);
    if (run.exit_status == 125) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(Visible(run.out), Visible(Summary(kOtherUsers + 1, kOtherUsers + 1)));
    ExpectTheRestUnharmed(false);
    EXPECT_EQ(ReadFile(letter), Corrected(original));
    EXPECT_EQ(Lstat(letter).st_mode & 07777, 0664u);
}

TEST_F(HostileTest, AppendOnlyFolderIsRefusedBeforeAnyTemporary) {
    const std::string original = "Subject: append-only folder\n\nchattr +a\n";
    WriteHostile("letter", original);
    if (!SetInodeFlags(hostile_, FS_APPEND_FL, 0)) GTEST_SKIP() << "this file system has no append-only directories";
    const RunResult run = RunProgram();
    SetInodeFlags(hostile_, 0, FS_APPEND_FL);
    EXPECT_EQ(run.exit_status, 1);
    ExpectReport(run.err, "EInOutError", "File access denied\\.");
    EXPECT_EQ(Visible(run.out), Visible(StatusOnly()));
    EXPECT_EQ(ReadFile(hostile_ + "/letter"), original);
    ExpectTheRestUnharmed(true);
}

TEST_F(HostileTest, AppendsAtAnyMomentAreNeverLost) {
    // The server appends (open, write, close) at a random moment of the
    // correction of a 2 MiB letter. The append must be in the letter that
    // the name holds afterwards: in the corrected letter, or in the letter
    // left for the next run. QELM_APPEND_TRIALS sets the number of trials
    // (scripts/appends.sh runs 20000).
    const char* chosen = std::getenv("QELM_APPEND_TRIALS");
    const int trials = chosen != nullptr ? std::atoi(chosen) : RaceTrials(200);
    const std::string letter = hostile_ + "/letter";
    const std::string original = LfLetter(2u << 20, 17);
    const std::string line = "appended line\n";

    WriteHostile("letter", original);
    RunProgram();  // the others' letters are corrected once and for all
    WriteHostile("letter", original);
    const auto begin = std::chrono::steady_clock::now();
    RunProgram();
    const auto runTime = std::chrono::steady_clock::now() - begin;

    std::mt19937 random(2026);
    int lost = 0;
    int replaced = 0;
    int trial = 0;
    for (; trial < trials || (replaced == 0 && trial < trials + 100); ++trial) {
        WriteHostile("letter", original);
        const auto delay = runTime * (random() % 1000) / 1000;
        std::thread server([&] {
            std::this_thread::sleep_for(delay);
            const int fd = ::open(letter.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()))
                ::close(fd);
            else
                ADD_FAILURE() << "the append failed: " << std::strerror(errno);
        });
        const RunResult run = RunProgram();
        server.join();
        ASSERT_EQ(run.exit_status, 0) << run.err;
        const std::string after = ReadFile(letter);
        if (after.find("appended line") == std::string::npos) ++lost;
        if (after.starts_with(Corrected(original).substr(0, 64)) && after.size() > original.size() + line.size())
            ++replaced;
    }
    std::printf("appends lost: %d of %d trials (the letter was replaced in %d)\n", lost, trial, replaced);
    EXPECT_EQ(lost, 0);
    EXPECT_GT(replaced, 0) << "no trial let the corrector replace the letter";
    ExpectTheRestUnharmed(false);
}

}  // namespace
