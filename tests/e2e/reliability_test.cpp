// Tries to break the corrector: kills, full disks, file-size limits, other
// users' permissions, concurrent runs and hostile trees. After each, every
// letter must be either its original bytes or its complete corrected bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "e2e/program.h"
#include "e2e/spool_fixture.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// A tmpfs of `size` mounted at `path` for one test, unmounted whatever ends
// it; empty skipReason() when mounted.
struct SmallTmpfs {
    SmallTmpfs(const std::string& path, const std::string& size) : path(path) {
        MakeDirs(path);
        if (!RunningAsRoot()) skipReason = "mounting a small tmpfs needs root";
        else if (::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
            skipReason = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    }
    ~SmallTmpfs() {
        if (skipReason.empty()) ::umount2(path.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    std::string path;
    std::string skipReason;
};

// Starts the program with its standard error going to `err`.
pid_t StartWithErrorsTo(const std::string& err) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        const int file = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(null, 1);
        ::dup2(file, 2);
        char* const argv[] = {const_cast<char*>(QELM_PROGRAM), nullptr};
        char* const envp[] = {const_cast<char*>("LANG=C"), nullptr};
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    return child;
}

class ReliabilityTest : public SpoolTest {
protected:
    void SetUp() override { MakeSpool(spool_dir_.path()); }

    ScopedTempDir spool_dir_;
};

TEST_F(ReliabilityTest, KillAtAnyInstantLeavesEveryLetterWholeOrCorrected) {
    KillAtAnyInstant(RaceTrials(25));
}

TEST_F(ReliabilityTest, LeftoverTemporaryFilesAreRemovedOnlyWhenStale) {
    AddLetter("u/m", kTerminated);
    const std::string fresh = users_ + "/u/.qelm-corrector-1-fresh";
    const std::string stale = users_ + "/u/.qelm-corrector-2-stale";
    const std::string other = users_ + "/u/.other-stale";
    for (const std::string& path : {fresh, stale, other}) WriteFile(path, "partial");
    const auto twoHoursAgo = fs::file_time_type::clock::now() - std::chrono::hours(2);
    fs::last_write_time(stale, twoHoursAgo);
    fs::last_write_time(other, twoHoursAgo);

    const RunResult run = RunProgram();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(fs::exists(fresh)) << "a temporary file of a run still active beside this one";
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(other)) << "only the corrector's own temporary files are removed";
}

TEST_F(ReliabilityTest, TwoRunsAtOnceCorrectEveryLetterExactlyOnce) {
    TwoRunsAtOnce(kSanitized ? 40 : 300);
}

TEST_F(ReliabilityTest, ColdSpoolIsCorrectedInOneRun) {
    // Letters not in the file cache, so that read ahead opens them ahead of
    // the walk: none may be left for the next run because the run itself
    // held it open at its rename.
    for (unsigned i = 0; i < 1000; ++i) AddLetter("u" + std::to_string(i % 10) + "/m" + std::to_string(i), LfLetter(500 + i * 7, i));
    for (const auto& [relative, content] : letters_) EvictFromCache(users_ + "/" + relative);
    const RunResult first = RunProgram();
    EXPECT_TRUE(first.out.ends_with(CountsLine(1000, 1000))) << Visible(first.out);
    EXPECT_EQ(ExpectEveryLetterWhole(), 1000);
    const RunResult second = RunProgram();
    EXPECT_TRUE(second.out.ends_with(CountsLine(1000, 0))) << Visible(second.out);
    EXPECT_TRUE(Temporaries(users_).empty());
}

TEST_F(ReliabilityTest, ServerAppendingDuringTheRunRarelyLosesBytes) {
    ServerAppendingDuringTheRun(RaceTrials(200));
}

TEST_F(ReliabilityTest, LetterStillBeingWrittenIsLeftForTheNextRun) {
    LetterStillBeingWritten();
}

TEST_F(ReliabilityTest, FileSizeLimitEndsTheRunWithoutHarm) {
    AddLetter("u/a", LfLetter(3u << 20, 1));
    RunOptions options;
    options.file_size = 1 << 20;
    const RunResult run = RunProgram(options);
    ExpectReport(run.err, "EInOutError", "I/O error 223\\.");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(ExpectEveryLetterWhole(), 0);
    EXPECT_TRUE(Temporaries(users_).empty());
}

TEST_F(ReliabilityTest, FullDiskEndsTheRunWithoutHarm) {
    const std::string small = spool_dir_ / "small";
    // Two letters of 1 MiB, half of it line feeds: each copy is 1.5 MiB.
    // With the 1 MiB that the run leaves free, 1.5 MiB of room (in 4.75)
    // lets the first copy be made, where twice its data would not fit; the
    // second finds 1 MiB, less than its data, and ends the run.
    const SmallTmpfs tmpfs(small, "4864k");
    if (!tmpfs.skipReason.empty()) GTEST_SKIP() << tmpfs.skipReason;

    users_ = small + "/Users";
    PointIniAt(small);
    std::string lineFeeds;
    for (int i = 0; i < (1 << 19); ++i) lineFeeds += i % 2 == 0 ? "a\n" : "b\n";
    AddLetter("u/a", lineFeeds);
    AddLetter("u/b", lineFeeds);
    const RunResult run = RunProgram();
    ExpectReport(run.err, "EInOutError", "Disk full\\.");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(Visible(run.out), Visible(EnglishBanner() + "QELM Spool found...\r\n\r\n"));
    // The letter corrected before the failure stays corrected.
    EXPECT_EQ(ExpectEveryLetterWhole(), 1);
    EXPECT_TRUE(Temporaries(users_).empty());
}

TEST_F(ReliabilityTest, DiskFilledInTheMiddleOfTheCopyEndsTheRunWithoutHarm) {
    // The room check passes; then, while the copy is written, someone
    // takes the rest of the disk. The program is stopped as its copy
    // appears, the disk filled, and the program let go.
    const SmallTmpfs small(spool_dir_ / "small", "64m");
    if (!small.skipReason.empty()) GTEST_SKIP() << small.skipReason;
    users_ = small.path + "/Users";
    PointIniAt(small.path);
    AddLetter("u/letter", LfLetter(24u << 20, 5));
    const std::string err = spool_dir_ / "err";
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(::inotify_add_watch(watch, (users_ + "/u").c_str(), IN_CREATE), 0);

    // Should the whole copy be written before the program stops (a machine
    // under heavy load), the trial is made again.
    bool stoppedInTheMiddle = false;
    int status = 0;
    for (int trial = 0; trial < 5 && !stoppedInTheMiddle; ++trial) {
        const pid_t child = StartWithErrorsTo(err);
        bool created = false;
        alignas(inotify_event) char events[4096];
        while (!created) {
            pollfd ready{watch, POLLIN, 0};
            if (::poll(&ready, 1, 30000) != 1) break;
            const ssize_t got = ::read(watch, events, sizeof events);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->len > 0 && std::string(event->name).starts_with(".qelm-corrector-")) created = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        ::kill(child, SIGSTOP);
        ASSERT_TRUE(created) << "no copy was made";
        const std::vector<std::string> copies = Temporaries(users_);
        struct stat copy {};
        stoppedInTheMiddle = copies.size() == 1 && ::stat(copies[0].c_str(), &copy) == 0 && copy.st_size < (20 << 20);
        std::string filler = small.path + "/filler";
        if (stoppedInTheMiddle) {
            const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            const std::string block(1 << 16, 'f');
            for (std::size_t size = block.size(); size >= 512; size /= 2)
                while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
                }
            ::close(fd);
        }
        ::kill(child, SIGCONT);
        status = Wait(child);
        ::unlink(filler.c_str());
        if (!stoppedInTheMiddle) WriteFile(users_ + "/u/letter", letters_["u/letter"]);
    }
    ::close(watch);
    ASSERT_TRUE(stoppedInTheMiddle) << "each copy was written whole before the program stopped";
    ExpectReport(ReadFile(err), "EInOutError", "Disk full\\.");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(ExpectEveryLetterWhole(), 0);
    EXPECT_TRUE(Temporaries(users_).empty());
}

TEST_F(ReliabilityTest, MemoryStaysFlatInTheLetterSize) {
    // The peak resident memory of a run over a 64 MiB letter of LF lines
    // (copied in pieces of the read buffer) against that of a run over a
    // letter of 1 MiB. A child's peak counts what its parent held when it forked,
    // so the letters are made by a process of their own, and this one
    // stays small until both runs are done.
    // The large letter is 64 copies of a letter of 1 MiB.
    const std::string piece = LfLetter(1u << 20, 4);
    auto writeApart = [&piece](const std::string& path, int pieces) {
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            for (int i = 0; i < pieces; ++i)
                if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) ::_exit(1);
            ::_exit(::close(fd) == 0 ? 0 : 1);
        }
        EXPECT_EQ(Wait(child), 0);
    };
    auto peakKib = [] {
        const pid_t child = Start();
        int status = 0;
        rusage usage{};
        EXPECT_EQ(::wait4(child, &status, 0, &usage), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return static_cast<long>(usage.ru_maxrss);
    };
    const std::string small = users_ + "/u/small";
    const std::string large = users_ + "/u/large";
    MakeDirs(users_ + "/u");
    writeApart(small, 1);
    const long smallPeak = peakKib();
    writeApart(large, 64);
    const long largePeak = peakKib();
    std::printf("peak resident memory: %ld KiB for a letter of 1 MiB, %ld KiB for one of 64 MiB\n", smallPeak,
                largePeak);
    EXPECT_LT(largePeak - smallPeak, 8L << 10) << "memory grew with the letter";
    const std::string corrected = Corrected(piece);
    EXPECT_TRUE(ReadFile(small) == corrected);
    const std::string lines = corrected.substr(0, corrected.size() - kTerminatorBlock.size());
    std::string expected;
    expected.reserve(lines.size() * 64 + kTerminatorBlock.size());
    for (int i = 0; i < 64; ++i) expected += lines;
    EXPECT_TRUE(ReadFile(large) == expected + kTerminatorBlock);
}

// Runs as the unprivileged user "nobody", over a spool it can traverse.
class NobodyTest : public ReliabilityTest {
protected:
    void SetUp() override {
        if (!RunningAsRoot()) GTEST_SKIP() << "running as nobody needs root";
        ReliabilityTest::SetUp();
        fs::permissions(spool_, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
        if (const std::string why = WhyCannotRunAs("nobody", spool_); !why.empty()) GTEST_SKIP() << why;
        nobody_ = ::getpwnam("nobody");
    }

    // Hands a path to nobody with the given mode.
    void Give(const std::string& path, fs::perms mode) {
        ASSERT_EQ(::chown(path.c_str(), nobody_->pw_uid, nobody_->pw_gid), 0);
        fs::permissions(path, mode);
    }

    RunResult RunAsNobody() {
        RunOptions options;
        options.user = "nobody";
        return RunProgram(options);
    }

    const passwd* nobody_ = nullptr;
};

TEST_F(NobodyTest, LetterThatCannotBeReadOrWrittenEndsTheRunUnchanged) {
    struct Case {
        const char* name;
        fs::perms mode;
        bool ownDirectory;  // nobody may create files in the letter's directory
    };
    const Case cases[] = {
        {"unreadable letter", fs::perms::none, true},
        {"read-only letter", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, true},
        {"directory without room for the new file", fs::perms::owner_read | fs::perms::owner_write, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(users_);
        letters_.clear();
        MakeDirs(users_);
        AddLetter("u/letter", "needs the block\n");
        Give(users_ + "/u/letter", c.mode);
        if (c.ownDirectory) Give(users_ + "/u", fs::perms::owner_all);
        const RunResult run = RunAsNobody();
        ExpectReport(run.err, "EInOutError", "File access denied\\.");
        EXPECT_EQ(run.exit_status, 1);
        fs::permissions(users_ + "/u/letter", fs::perms::owner_read, fs::perm_options::add);
        EXPECT_EQ(ExpectEveryLetterWhole(), 0);
        EXPECT_TRUE(Temporaries(users_).empty());
    }
}

TEST_F(NobodyTest, UnreadableDirectoryIsLeftOutSilently) {
    AddLetter("closed/letter", "needs the block\n");
    AddLetter("open/letter", "needs the block\n");
    fs::permissions(users_ + "/closed", fs::perms::owner_all);  // root's alone
    Give(users_ + "/open", fs::perms::owner_all);
    Give(users_ + "/open/letter", fs::perms::owner_read | fs::perms::owner_write);
    const RunResult run = RunAsNobody();
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with(CountsLine(1, 1))) << Visible(run.out);
    EXPECT_EQ(ReadFile(users_ + "/closed/letter"), "needs the block\n");
}

TEST_F(ReliabilityTest, LinksPipesAndSocketsInTheSpoolAreLeftAlone) {
    ScopedTempDir outside;
    WriteFile(outside / "secret", "not a letter\n");
    WriteFile(outside / "dir/secret", "not a letter either\n");
    AddLetter("u/m", "a real letter\n");
    fs::create_symlink(outside / "secret", users_ + "/u/link-to-file");
    fs::create_directory_symlink(outside / "dir", users_ + "/u/link-to-dir");
    fs::create_directory_symlink(users_, users_ + "/u/loop");
    ASSERT_EQ(::mkfifo((users_ + "/u/fifo").c_str(), 0666), 0);
    const int sock = BindSocket(users_ + "/u/socket");
    ASSERT_GE(sock, 0);

    RunOptions options;
    options.timeout_seconds = 20;
    const RunResult run = RunProgram(options);
    ::close(sock);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with(CountsLine(1, 1))) << Visible(run.out);
    EXPECT_EQ(ReadFile(outside / "secret"), "not a letter\n");
    EXPECT_EQ(ReadFile(outside / "dir/secret"), "not a letter either\n");
    EXPECT_EQ(ExpectEveryLetterWhole(), 1);
}

TEST_F(ReliabilityTest, OddNamesAreCorrected) {
    const std::string names[] = {"caf\xE9\xFF\x80", "with space", "new\nline", "tab\there", "-dash", "a.b", "msg"};
    for (const std::string& name : names) AddLetter("u/" + name, "letter " + name + "\n");
    const RunResult run = RunProgram();
    EXPECT_TRUE(run.out.ends_with(CountsLine(7, 7))) << Visible(run.out);
    EXPECT_EQ(ExpectEveryLetterWhole(), 7);
}

TEST_F(ReliabilityTest, HundredThousandLettersInOneDirectory) {
    const std::string dir = users_ + "/big";
    MakeDirs(dir);
    for (int i = 0; i < 100000; ++i) {
        const int fd = ::open((dir + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string content = i % 1000 == 0 ? "needs it\r\n" : kTerminated;
        ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
    }
    RunOptions options;
    options.timeout_seconds = 300;
    const RunResult run = RunProgram(options);
    EXPECT_TRUE(run.out.ends_with(CountsLine(100000, 100))) << Visible(run.out);
    EXPECT_EQ(ReadFile(dir + "/1000"), "needs it\r\n\r\n\r\n.\r\n\r\n");
}

TEST_F(ReliabilityTest, TreeDeeperThanTheDescriptorLimitNeverFailsTheRun) {
    // A letter at every level of a tree deeper than the run may hold
    // directories open: the levels it can reach are corrected, the deeper
    // ones left out, and no letter fails to open for want of a descriptor.
    std::string level;
    for (int depth = 1; depth <= 80; ++depth) {
        level += "/d";
        AddLetter(level.substr(1) + "/letter", "level " + std::to_string(depth) + "\n");
    }
    RunOptions options;
    options.open_files = 48;
    const RunResult run = RunProgram(options);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    const int corrected = ExpectEveryLetterWhole();
    EXPECT_GT(corrected, 15);
    EXPECT_LT(corrected, 80);
    EXPECT_TRUE(run.out.ends_with(CountsLine(corrected, corrected))) << Visible(run.out);
}

TEST_F(ReliabilityTest, BusyLettersAndCorrectionsInFlightLeaveTheWalkItsDescriptors) {
    // A letter at every level of a tree deeper than the walk may hold
    // directories open, and on the way down busy letters: four at each of
    // the first 32 levels, so that some 64 are met before the walk reaches
    // the depths (each level's names are its own, so that the listings'
    // orders differ). The busy letters' folders kept for a second try, the
    // corrections in flight and the replaced letters still being closed all
    // hold descriptors beside the walk's levels; none of them may leave a
    // letter or a folder unopened for want of one. At the lower limit there
    // is no room for second tries, at the higher one there is.
    struct Case {
        long openFiles;
        int depth;
    };
    for (const Case c : {Case{1100, 760}, Case{1600, 1150}}) {
        SCOPED_TRACE("open-file limit " + std::to_string(c.openFiles));
        constexpr int kBusyLevels = 32;
        constexpr int kBusyPerLevel = 4;
        const std::string tree = "tree" + std::to_string(c.openFiles);
        std::vector<int> held;
        std::string level = tree;
        for (int depth = 1; depth <= c.depth; ++depth) {
            level += "/d";
            AddLetter(level + "/l" + std::to_string(depth), "level " + std::to_string(depth) + "\n");
            for (int i = 0; depth <= kBusyLevels && i < kBusyPerLevel; ++i) {
                const std::string relative = level + "/b" + std::to_string(depth) + "-" + std::to_string(i);
                AddLetter(relative, "busy\n");
                // Held open by this process: nobody else may have it open
                // for the run to replace it.
                held.push_back(::open((users_ + "/" + relative).c_str(), O_RDONLY | O_CLOEXEC));
                ASSERT_GE(held.back(), 0);
            }
        }
        RunOptions options;
        options.open_files = c.openFiles;
        options.timeout_seconds = 300;
        const RunResult run = RunProgram(options);
        for (const int fd : held) ::close(fd);
        EXPECT_EQ(run.exit_status, 0) << run.err;
        // The levels that the run reached are corrected, each one above the
        // deepest as well; the busy letters are left.
        int reached = 0;
        level = users_ + "/" + tree;
        for (int depth = 1; depth <= c.depth; ++depth) {
            level += "/d";
            const bool corrected =
                ReadFile(level + "/l" + std::to_string(depth)).ends_with("\r\n\r\n.\r\n\r\n");
            if (corrected && reached == depth - 1) reached = depth;
            else EXPECT_FALSE(corrected) << "level " << depth << " corrected below level " << reached + 1;
        }
        EXPECT_GT(reached, c.depth * 3 / 4);
        EXPECT_LT(reached, c.depth);
        EXPECT_EQ(ExpectEveryLetterWhole(), reached);
        // The levels below the deepest reached are not found at all.
        EXPECT_TRUE(run.out.ends_with(CountsLine(kBusyLevels * kBusyPerLevel + reached, reached)))
            << Visible(run.out);
        fs::remove_all(users_ + "/" + tree);
        letters_.clear();
    }
}

TEST_F(ReliabilityTest, TreeTenThousandLevelsDeep) {
    // Deeper than any path the system accepts: built, checked and removed
    // one level at a time relative to the level above, every level kept open.
    constexpr int kDepth = 10000;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < kDepth + 100) GTEST_SKIP() << "the open-file limit is below " << kDepth + 100;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    std::vector<int> levels = {::open(users_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    for (int i = 0; i < kDepth; ++i) {
        ASSERT_EQ(::mkdirat(levels.back(), "d", 0755), 0) << i;
        levels.push_back(::openat(levels.back(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(levels.back(), 0) << i;
    }
    int fd = ::openat(levels.back(), "letter", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::write(fd, "deep\n", 5), 5);
    ::close(fd);

    RunOptions options;
    options.timeout_seconds = 300;
    const RunResult run = RunProgram(options);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with(CountsLine(1, 1))) << Visible(run.out);

    fd = ::openat(levels.back(), "letter", O_RDONLY | O_CLOEXEC);
    char buffer[64] = {};
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "deep\r\n\r\n\r\n.\r\n\r\n");

    ::unlinkat(levels.back(), "letter", 0);
    for (int i = kDepth; i > 0; --i) {
        ::close(levels[i]);
        ::unlinkat(levels[i - 1], "d", AT_REMOVEDIR);
    }
    ::close(levels[0]);
}

}  // namespace
