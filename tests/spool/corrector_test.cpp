// CorrectFile on real files: the bytes on disk, the counters, and every way
// in which a letter must survive a failure untouched.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include "line_cases.h"
#include "platform/error.h"
#include "platform/spool_file.h"
#include "run/counters.h"
#include "spool/corrector.h"
#include "test_util.h"

namespace {

// The names in a directory, "." and ".." left out.
std::set<std::string> Names(const std::string& path) {
    std::set<std::string> names;
    DIR* listing = ::opendir(path.c_str());
    if (listing == nullptr) return names;
    while (const dirent* entry = ::readdir(listing))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.insert(entry->d_name);
    ::closedir(listing);
    return names;
}

struct stat Stat(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// Gives a file a modification time long past, so that any write shows.
void Age(const std::string& path) {
    const timespec past[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct Outcome {
    int code = 0;  // the result code of the failure raised, 0 for none
    std::int32_t found = 0;
    std::int32_t corrected = 0;
};

// CorrectFile with fresh counters; a failure is caught and its code kept.
// `beforeReplace`, when given, runs between the copy and the replacement.
Outcome Correct(const std::string& directory, const std::string& name, BeforeReplace beforeReplace = nullptr) {
    FilesFound = 0;
    FilesCorrected = 0;
    Outcome outcome;
    const platform::Directory opened = platform::OpenDirectory(directory);
    EXPECT_TRUE(opened) << directory;
    try {
        CorrectFileWith(opened, name, beforeReplace);
    } catch (const EInOutError& failure) {
        outcome.code = failure.code();
    }
    outcome.found = FilesFound;
    outcome.corrected = FilesCorrected;
    return outcome;
}

// Runs `prepare` and then Correct in a child process, so that dropped
// privileges and resource limits stay there.
Outcome CorrectInChild(const std::string& directory, const std::string& name, const std::function<void()>& prepare) {
    int channel[2];
    EXPECT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        prepare();
        const Outcome outcome = Correct(directory, name);
        const bool sent = ::write(channel[1], &outcome, sizeof outcome) == sizeof outcome;
        ::_exit(sent ? 0 : 1);
    }
    ::close(channel[1]);
    Outcome outcome{-1, -1, -1};
    EXPECT_EQ(::read(channel[0], &outcome, sizeof outcome), static_cast<ssize_t>(sizeof outcome));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return outcome;
}

// The unprivileged user: nobody when the tests run as root, else the user
// running them.
const passwd& Unprivileged() {
    static const passwd user = ::geteuid() == 0 ? *::getpwnam("nobody") : *::getpwuid(::geteuid());
    return user;
}

void BecomeUnprivileged() {
    if (::geteuid() != 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setgid(Unprivileged().pw_gid) != 0 || ::setuid(Unprivileged().pw_uid) != 0)
        ::_exit(2);
}

void GiveToUnprivileged(const std::string& path) {
    ASSERT_EQ(::lchown(path.c_str(), Unprivileged().pw_uid, Unprivileged().pw_gid), 0) << path;
}

// Gives a directory a default ACL that grants `user` read and write access
// to the files made in it. False where the file system has no ACLs.
bool SetDefaultAcl(const std::string& directory, std::uint32_t user) {
    // The kernel's ACL format: a version, then (tag, permissions, id) entries
    // in tag order, all little-endian.
    struct Entry {
        std::uint16_t tag, permissions;
        std::uint32_t id;
    };
    constexpr std::uint32_t kNoId = 0xFFFFFFFF;
    const Entry entries[] = {
        {0x01, 6, kNoId},  // owner
        {0x02, 6, user},   // the user
        {0x04, 4, kNoId},  // group
        {0x10, 6, kNoId},  // mask
        {0x20, 0, kNoId},  // others
    };
    std::string value("\x02\0\0\0", 4);
    value.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return ::setxattr(directory.c_str(), "system.posix_acl_default", value.data(), value.size(), 0) == 0;
}

// Sets the inode flags (chattr) of a path to `flags`, of those that a
// test uses; false when they cannot be set. Nothing to set is done at once.
bool SetInodeFlags(const std::string& path, int flags) {
    constexpr int kUsed = FS_IMMUTABLE_FL | FS_APPEND_FL;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int now = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &now) == 0;
    if (done && (now & kUsed) != flags) {
        now = (now & ~kUsed) | flags;
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &now) == 0;
    }
    if (fd >= 0) ::close(fd);
    return done || flags == 0;
}

const std::string kTerminated = "Text\r\n\r\n.\r\n\r\n";
const std::string kUnterminated = "Text\r\n.\r\n";
const std::string kCorrected = "Text\r\n" + std::string(kTerminatorBlock);

TEST(CorrectorTest, EveryRuleOnDisk) {
    ScopedTempDir dir;
    const std::vector<LineCase>& cases = LineCases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const LineCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string name = "letter" + std::to_string(i);
        WriteFile(dir / name, c.input);
        Age(dir / name);
        const struct stat before = Stat(dir / name);

        const Outcome first = Correct(dir.path(), name);
        EXPECT_EQ(first.code, 0);
        EXPECT_EQ(first.found, 1);
        EXPECT_EQ(first.corrected, c.output ? 1 : 0);
        EXPECT_TRUE(SameBytes(ReadFile(dir / name), c.output.value_or(c.input)));
        if (!c.output) {
            EXPECT_EQ(Stat(dir / name).st_mtim.tv_nsec, before.st_mtim.tv_nsec);
            EXPECT_EQ(Stat(dir / name).st_ino, before.st_ino);
        }

        // A second run finds nothing to do.
        const struct stat corrected = Stat(dir / name);
        const Outcome second = Correct(dir.path(), name);
        EXPECT_EQ(second.found, 1);
        EXPECT_EQ(second.corrected, 0);
        EXPECT_EQ(Stat(dir / name).st_mtim.tv_nsec, corrected.st_mtim.tv_nsec);
    }
    // No copy is left behind.
    EXPECT_EQ(Names(dir.path()).size(), cases.size());
}

TEST(CorrectorTest, LinksAndSpecialFilesAreLeftAlone) {
    ScopedTempDir dir;
    WriteFile(dir / "target", kUnterminated);
    ASSERT_EQ(::symlink("target", (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
    const int listener = BindSocket(dir / "socket");
    ASSERT_GE(listener, 0);
    MakeDirs(dir / "directory");

    ::alarm(20);  // a FIFO opened for reading would block forever
    for (const char* name : {"link", "dangling", "fifo", "socket", "directory"}) {
        SCOPED_TRACE(name);
        const Outcome outcome = Correct(dir.path(), name);
        EXPECT_EQ(outcome.code, 0);
        EXPECT_EQ(outcome.found, 1);
        EXPECT_EQ(outcome.corrected, 0);
    }
    ::alarm(0);
    ::close(listener);
    EXPECT_EQ(ReadFile(dir / "target"), kUnterminated);
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"target", "link", "dangling", "fifo", "socket", "directory"}));
}

TEST(CorrectorTest, RefusalsLeaveTheFileAsItWas) {
    struct Case {
        const char* name;
        std::string content;
        mode_t fileMode;
        mode_t directoryMode;
        int code;
        bool othersLetter = false;  // the letter belongs to root, not the runner
        int letterFlags = 0;        // inode flags (chattr) of the letter
        int folderFlags = 0;        // and of its folder
    };
    const Case cases[] = {
        // An append-only or immutable letter cannot be replaced, and in
        // such a folder a temporary could be made but never removed.
        {"immutable letter", kUnterminated, 0644, 0755, kCodeAccessDenied, false, FS_IMMUTABLE_FL},
        {"append-only letter", kUnterminated, 0644, 0755, kCodeAccessDenied, false, FS_APPEND_FL},
        {"immutable folder", kUnterminated, 0644, 0755, kCodeAccessDenied, false, 0, FS_IMMUTABLE_FL},
        {"append-only folder", kUnterminated, 0644, 0755, kCodeAccessDenied, false, 0, FS_APPEND_FL},
        {"unreadable", kUnterminated, 0000, 0755, kCodeAccessDenied},
        {"unreadable though terminated", kTerminated, 0000, 0755, kCodeAccessDenied},
        {"read-only", kUnterminated, 0444, 0777, kCodeAccessDenied},
        {"read-only and terminated", kTerminated, 0444, 0755, 0},
        {"writable in a read-only directory", kUnterminated, 0644, 0555, kCodeAccessDenied},
        // The copy would change hands and could lock the server out.
        {"another user's letter, writable by all", kUnterminated, 0666, 0755, kCodeAccessDenied, true},
    };
    ScopedTempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sub = dir / c.name;
        WriteFile(sub + "/letter", c.content);
        if (::geteuid() == 0) {
            GiveToUnprivileged(sub);
            if (!c.othersLetter) GiveToUnprivileged(sub + "/letter");
        } else if (c.othersLetter) {
            continue;  // needs root to make a letter of another user
        }
        ASSERT_EQ(::chmod((sub + "/letter").c_str(), c.fileMode), 0);
        ASSERT_EQ(::chmod(sub.c_str(), c.directoryMode), 0);
        Age(sub + "/letter");
        if (!SetInodeFlags(sub + "/letter", c.letterFlags) || !SetInodeFlags(sub, c.folderFlags)) {
            std::printf("not checked, no such inode flags here (root and a file system with them needed): %s\n", c.name);
            SetInodeFlags(sub + "/letter", 0);
            continue;
        }

        const Outcome outcome = CorrectInChild(sub, "letter", BecomeUnprivileged);
        SetInodeFlags(sub + "/letter", 0);
        SetInodeFlags(sub, 0);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.found, 1);
        EXPECT_EQ(outcome.corrected, 0);
        ::chmod((sub + "/letter").c_str(), 0644);
        EXPECT_EQ(ReadFile(sub + "/letter"), c.content);
        EXPECT_EQ(Stat(sub + "/letter").st_mtim.tv_sec, 1000000000);
        EXPECT_EQ(Names(sub), std::set<std::string>{"letter"});
    }
}

TEST(CorrectorTest, ReadOnlyLetterIsRefusedWhoeverRuns) {
    // Root could open it for writing; it is refused all the same.
    ScopedTempDir dir;
    WriteFile(dir / "letter", kUnterminated);
    ASSERT_EQ(::chmod((dir / "letter").c_str(), 0444), 0);
    const Outcome outcome = Correct(dir.path(), "letter");
    EXPECT_EQ(outcome.code, kCodeAccessDenied);
    EXPECT_EQ(outcome.corrected, 0);
    EXPECT_EQ(ReadFile(dir / "letter"), kUnterminated);
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"letter"});
}

TEST(CorrectorTest, WriteFailureLeavesNoCopy) {
    // Limits on the size of files written stand in for a full disk, both in
    // the middle of the copy and at its last flush.
    struct Case {
        const char* name;
        std::string content;
        rlim_t limit;
    };
    const Case cases[] = {
        {"at the last flush", "Some text\r\n" + std::string(5000, 'x'), 1000},
        {"in the middle", std::string(3 << 20, 'x') + "\n.\n", 1536 << 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        WriteFile(dir / "letter", c.content);
        const Outcome outcome = CorrectInChild(dir.path(), "letter", [&] {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{c.limit, c.limit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
        EXPECT_EQ(outcome.code, 223);  // file too large
        EXPECT_EQ(outcome.found, 1);
        EXPECT_EQ(outcome.corrected, 0);
        EXPECT_TRUE(SameBytes(ReadFile(dir / "letter"), c.content));
        EXPECT_EQ(Names(dir.path()), std::set<std::string>{"letter"});
    }
}

TEST(CorrectorTest, CopyWithoutRoomForTheAttributesIsLeft) {
    // The file system refuses the copy an attribute that its letter holds
    // (no room left for them on the new file): the letter's owner chose
    // them, so it cannot be replaced faithfully; it stays as it was and the
    // run goes on.
    ScopedTempDir dir;
    WriteFile(dir / "letter", kUnterminated);
    if (::setxattr((dir / "letter").c_str(), "user.qelm", "kept", 4, 0) != 0)
        GTEST_SKIP() << "the temporary directory keeps no user attributes";
    const Outcome outcome = CorrectInChild(dir.path(), "letter", [] {
        if (!FailSystemCall(SYS_fsetxattr, ENOSPC)) ::_exit(3);
    });
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.found, 1);
    EXPECT_EQ(outcome.corrected, 0);
    EXPECT_EQ(ReadFile(dir / "letter"), kUnterminated);
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"letter"});
}

TEST(CorrectorTest, LetterLockedByAnotherRunIsLeftToIt) {
    ScopedTempDir dir;
    WriteFile(dir / "letter", kUnterminated);
    const int other = ::open((dir / "letter").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    Outcome outcome = Correct(dir.path(), "letter");
    EXPECT_EQ(outcome.corrected, 0);
    EXPECT_EQ(ReadFile(dir / "letter"), kUnterminated);
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"letter"});

    ::close(other);  // the other run is gone: the next run corrects it
    outcome = Correct(dir.path(), "letter");
    EXPECT_EQ(outcome.corrected, 1);
    EXPECT_EQ(ReadFile(dir / "letter"), kCorrected);
}

TEST(CorrectorTest, LetterRemovedAfterTheListingIsLeft) {
    // The walk listed the letter; by the time it is opened it is gone: its
    // owner may remove it at any time, and the run goes on.
    ScopedTempDir dir;
    WriteFile(dir / "letter", kUnterminated);
    const platform::Directory listed = platform::OpenDirectory(dir.path());
    ASSERT_EQ(::unlink((dir / "letter").c_str()), 0);
    FilesFound = 0;
    FilesCorrected = 0;
    int code = 0;
    try {
        CorrectFile(listed, "letter");
    } catch (const EInOutError& failure) {
        code = failure.code();
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(FilesFound, 1);
    EXPECT_EQ(FilesCorrected, 0);
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{});
}

// What the test hook does between the writing of the copy and the rename.
std::function<void(const std::string& name)> Meanwhile;

void CallMeanwhile(const platform::Directory&, const std::string& name) { Meanwhile(name); }

TEST(CorrectorTest, FileChangedMeanwhileIsLeftForTheNextRun) {
    ScopedTempDir dir;
    const std::string path = dir / "letter";
    struct Case {
        const char* name;
        std::function<void()> change;
        std::optional<std::string> left;  // nullopt: no file
    };
    const Case cases[] = {
        {"grown", [&] { WriteFile(path, kUnterminated + "more\r\n"); }, kUnterminated + "more\r\n"},
        {"touched", [&] { Age(path); }, kUnterminated},
        // Its owner made it private: the copy must not undo that.
        {"mode changed", [&] { ASSERT_EQ(::chmod(path.c_str(), 0600), 0); }, kUnterminated},
        {"replaced", [&] {
             WriteFile(dir / "other", "other\r\n");
             ASSERT_EQ(::rename((dir / "other").c_str(), path.c_str()), 0);
         }, "other\r\n"},
        {"removed", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path, kUnterminated);
        std::set<std::string> during;
        Meanwhile = [&](const std::string& name) {
            EXPECT_EQ(name, "letter");
            during = Names(dir.path());
            c.change();
        };
        const Outcome outcome = Correct(dir.path(), "letter", &CallMeanwhile);
        EXPECT_EQ(outcome.code, 0);
        EXPECT_EQ(outcome.found, 1);
        EXPECT_EQ(outcome.corrected, 0);
        // The copy was written beside the letter under a hidden name, and
        // is gone.
        ASSERT_EQ(during.size(), 2u);
        EXPECT_EQ(during.begin()->rfind(platform::kTemporaryPrefix, 0), 0u) << *during.begin();
        if (c.left) {
            EXPECT_EQ(ReadFile(path), *c.left);
            EXPECT_EQ(Names(dir.path()), std::set<std::string>{"letter"});
        } else {
            EXPECT_EQ(Names(dir.path()), std::set<std::string>{});
        }
    }
}

// Whether the file system of `directory` grants this process a write
// lease, asked of a file of its own.
bool GrantsLeases(const std::string& directory) {
    const std::string probe = directory + "/.lease-probe";
    WriteFile(probe, "");
    const int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
    const bool granted = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    if (fd >= 0) ::close(fd);
    ::unlink(probe.c_str());
    return granted;
}

TEST(CorrectorTest, LetterOpenElsewhereIsLeftForTheNextRun) {
    // A writer that keeps the letter open between its writes: replacing the
    // letter now would send its next write into a file without a name.
    ScopedTempDir dir;
    if (!GrantsLeases(dir.path())) GTEST_SKIP() << "this file system grants no leases";
    const std::string path = dir / "letter";
    WriteFile(path, "first half\r\n");
    const int writer = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    const Outcome outcome = Correct(dir.path(), "letter");
    ASSERT_EQ(::write(writer, "second half\r\n", 13), 13);
    ::close(writer);
    EXPECT_EQ(outcome.corrected, 0);
    EXPECT_EQ(ReadFile(path), "first half\r\nsecond half\r\n");
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"letter"});

    // Closed, it is corrected by the next run.
    EXPECT_EQ(Correct(dir.path(), "letter").corrected, 1);
    EXPECT_EQ(ReadFile(path), "first half\r\nsecond half\r\n" + std::string(kTerminatorBlock));
}

// Whether thread `tid` of this process sleeps in one of `calls` now
// (system call numbers, /proc/self/task/<tid>/syscall).
bool SleepsIn(pid_t tid, std::initializer_list<long> calls) {
    const std::string where = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    std::string now;
    if (FILE* file = std::fopen(where.c_str(), "r")) {
        char text[64] = {};
        if (std::fgets(text, sizeof text, file) != nullptr) now = text;
        std::fclose(file);
    }
    for (const long call : calls)
        if (now.starts_with(std::to_string(call) + " ")) return true;
    return false;
}

// Waits until thread `tid` sleeps in one of `calls`, or `stop` is set, for
// at most 20 s. False when it was not seen sleeping there.
bool WaitUntilIn(pid_t tid, std::initializer_list<long> calls, const std::atomic<bool>& stop) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (SleepsIn(tid, calls)) return true;
        if (stop) return false;
        ::usleep(100);
    }
    return false;
}

// What a test does at an instant of the commit; CommitSeam calls it.
std::function<void(platform::CommitInstant, const std::string& temporary)> AtInstant;

void CallAtInstant(platform::CommitInstant instant, const std::string& temporary) { AtInstant(instant, temporary); }

// Sets CommitSeam for one test and clears it whatever ends the test.
struct CommitSeamSet {
    CommitSeamSet() { platform::CommitSeam = &CallAtInstant; }
    ~CommitSeamSet() {
        platform::CommitSeam = nullptr;
        AtInstant = nullptr;
    }
};

TEST(CorrectorTest, InstantsOnlyARaceReachesAreHitOnPurpose) {
    // Each case acts at one instant of the replacement that the appenders
    // and kills of the end-to-end tests reach only by luck, and says what
    // the letter's name must hold afterwards.
    using platform::CommitInstant;
    const std::string appended = kUnterminated + "appended\r\n";
    ScopedTempDir dir;
    const std::string path = dir / "letter";
    const bool leases = GrantsLeases(dir.path());
    std::thread helper;  // a server or reader of the case, joined after the correction
    std::atomic<bool> corrected{false};  // the correction has returned
    bool seen = true;                    // the helper saw what it waited for
    int reader = -1;                     // a reader of the case, closed after the correction
    struct Case {
        const char* name;
        CommitInstant at;
        std::function<void(const std::string& temporary)> act;
        int code;
        std::string left;       // the bytes under the letter's name afterwards
        bool needsLeases = false;
        int tries = 1;          // until the helper was in time
    };
    const Case cases[] = {
        // A server whose open found the letter before the exchange and
        // reaches it after: the open waits on the lease and breaks it, so
        // the names go back and the append lands in the letter.
        {"an append opened at the exchange", CommitInstant::AfterExchange,
         [&](const std::string& temporary) {
             std::atomic<pid_t> server{0};
             helper = std::thread([&, moved = dir / temporary] {
                 server = ::gettid();
                 const int fd = ::open(moved.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                 EXPECT_GE(fd, 0) << std::strerror(errno);
                 EXPECT_EQ(::write(fd, "appended\r\n", 10), 10);
                 ::close(fd);
             });
             while (server == 0) std::this_thread::yield();
             ASSERT_TRUE(WaitUntilIn(server, {SYS_open, SYS_openat}, corrected)) << "the server's open never waited";
         },
         0, appended, true},
        // The checks passed, then the name was given to another file: the
        // exchange brings it back to the name.
        {"the letter replaced just before the exchange", CommitInstant::BeforeExchange,
         [&](const std::string&) {
             WriteFile(dir / "other", "other\r\n");
             ASSERT_EQ(::rename((dir / "other").c_str(), path.c_str()), 0);
         },
         0, "other\r\n"},
        // Its owner made it private after the checks: the letter is no
        // longer the one that was read, and the exchange is undone.
        {"the letter's mode changed just before the exchange", CommitInstant::BeforeExchange,
         [&](const std::string&) { ASSERT_EQ(::chmod(path.c_str(), 0600), 0); }, 0, kUnterminated},
        // The copy is gone: the letter stays as it was and the run goes on.
        {"the temporary removed just before the exchange", CommitInstant::BeforeExchange,
         [&](const std::string& temporary) { ASSERT_EQ(::unlink((dir / temporary).c_str()), 0); }, 0,
         kUnterminated},
        // A reader that holds the letter open when the lease is asked for:
        // the letter is busy, and left at once, without waiting for it.
        {"a reader holding the letter when the lease is asked for", CommitInstant::BeforeLease,
         [&](const std::string&) {
             reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
             ASSERT_GE(reader, 0);
         },
         0, kUnterminated, true},
    };
    const CommitSeamSet seam;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsLeases && !leases) {
            std::printf("not checked, the file system grants no leases: %s\n", c.name);
            continue;
        }
        int reached = 0;
        Outcome outcome;
        for (int attempt = 0; attempt < c.tries; ++attempt) {
            WriteFile(path, kUnterminated);
            ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
            reached = 0;
            corrected = false;
            seen = true;
            AtInstant = [&](CommitInstant instant, const std::string& temporary) {
                if (instant != c.at) return;
                ++reached;
                c.act(temporary);
            };
            outcome = Correct(dir.path(), "letter");
            corrected = true;
            if (helper.joinable()) helper.join();
            if (reader >= 0) ::close(std::exchange(reader, -1));
            if (seen && ReadFile(path) == c.left) break;
            std::printf("%s: the helper came too late, once more\n", c.name);
        }
        EXPECT_EQ(reached, 1);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.corrected, c.left == kCorrected ? 1 : 0);
        EXPECT_EQ(Visible(ReadFile(path)), Visible(c.left));
        EXPECT_EQ(Names(dir.path()), std::set<std::string>{"letter"});
    }
}

TEST(CorrectorTest, LetterWithOtherNamesLeftBusyAtItsCommitIsCopiedAgainOnTheSecondTry) {
    // A letter with two names, opened by a reader just as its replacement is
    // about to be made: it is left, and on the second try at the end of the
    // walk it is copied again and corrected, its folder made durable.
    ScopedTempDir dir;
    const std::string path = dir / "letter";
    WriteFile(path, kUnterminated);
    ASSERT_EQ(::link(path.c_str(), (dir / "other").c_str()), 0);
    if (!GrantsLeases(dir.path())) GTEST_SKIP() << "the file system grants no leases";
    // Busy letters are kept for the second try only where descriptors are
    // plenty.
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit raised = original;
    raised.rlim_cur = std::max<rlim_t>(original.rlim_cur, std::min<rlim_t>(original.rlim_max, 4096));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    if (raised.rlim_cur < 2048) GTEST_SKIP() << "the open-file limit keeps no letter for a second try";

    int reader = -1;
    const CommitSeamSet seam;
    AtInstant = [&](platform::CommitInstant instant, const std::string&) {
        if (instant == platform::CommitInstant::BeforeLease && reader < 0)
            reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    };
    FilesFound = 0;
    FilesCorrected = 0;
    {
        const platform::Directory directory = platform::OpenDirectory(dir.path());
        CorrectFile(directory, "letter");
    }
    EXPECT_GE(reader, 0);
    EXPECT_EQ(FilesCorrected, 0);
    EXPECT_EQ(ReadFile(path), kUnterminated);
    ::close(reader);
    CorrectLeftLetters();
    ::setrlimit(RLIMIT_NOFILE, &original);
    EXPECT_EQ(FilesFound, 1);
    EXPECT_EQ(FilesCorrected, 1);
    EXPECT_EQ(ReadFile(path), kCorrected);
    EXPECT_EQ(ReadFile(dir / "other"), kUnterminated);
}

TEST(CorrectorTest, ReplacementKeepsMetadataAndOtherLinks) {
    ScopedTempDir dir;
    const std::string path = dir / "spool/letter";
    WriteFile(path, kUnterminated);
    MakeDirs(dir / "elsewhere");
    ASSERT_EQ(::link(path.c_str(), (dir / "elsewhere/link").c_str()), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
    }
    // Set-id bits go with a change of owner: they must come back after it.
    const mode_t mode = root ? 06751 : 0640;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    const bool xattrs = ::setxattr(path.c_str(), "user.qelm", "kept", 4, 0) == 0;
    // A default ACL on the spool that would let user 1234 read new files:
    // the letter, made before it, must not gain that access.
    const bool acls = SetDefaultAcl(dir / "spool", 1234);

    const Outcome outcome = Correct(dir / "spool", "letter");
    ASSERT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.corrected, 1);
    EXPECT_EQ(ReadFile(path), kCorrected);
    const struct stat status = Stat(path);
    EXPECT_EQ(status.st_mode & 07777, mode);
    EXPECT_EQ(status.st_nlink, 1u);
    if (root) {
        EXPECT_EQ(status.st_uid, 1234u);
        EXPECT_EQ(status.st_gid, 5678u);
    }
    if (xattrs) {
        char value[16] = {};
        EXPECT_EQ(::getxattr(path.c_str(), "user.qelm", value, sizeof value), 4);
        EXPECT_STREQ(value, "kept");
    } else {
        std::printf("extended attributes not checked: the test file system has none\n");
    }
    if (acls) {
        EXPECT_EQ(::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0), -1);
        EXPECT_EQ(errno, ENODATA);
    } else {
        std::printf("ACLs not checked: the test file system has none\n");
    }
    // Only the name in the spool was replaced.
    EXPECT_EQ(ReadFile(dir / "elsewhere/link"), kUnterminated);
}

}  // namespace
