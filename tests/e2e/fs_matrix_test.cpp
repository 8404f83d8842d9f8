// The reliability checks on every local file system a spool may live on:
// ext4, xfs and btrfs on loop images, tmpfs, overlayfs, a FUSE file system
// (bindfs), and ext4 made without file types, whose listings say
// DT_UNKNOWN, alone and below bindfs. Each test mounts its own (root only;
// skipped with the reason otherwise) and prints "fs-matrix" lines, the
// figures that scripts/fs-matrix.sh gathers into the README's table.
//
// CI runs fewer trials per file system than the script, which sets
// QELM_FULL_MATRIX=1.
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "e2e/spool_fixture.h"
#include "platform/directory.h"
#include "platform/error.h"
#include "run/counters.h"
#include "scoped_mount.h"
#include "spool/corrector.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

bool FullMatrix() {
    const char* full = std::getenv("QELM_FULL_MATRIX");
    return full != nullptr && std::strcmp(full, "1") == 0;
}

class FileSystemTest : public SpoolTest, public ::testing::WithParamInterface<FileSystem> {
protected:
    void SetUp() override {
        mount_ = std::make_unique<ScopedMount>(GetParam());
        if (mount_->path().empty()) GTEST_SKIP() << mount_->skipReason();
        MakeSpool(mount_->path() + "/spool");
    }

    void TearDown() override {
        // Every file of the test goes before the file system does.
        if (mount_ && !mount_->path().empty()) {
            std::error_code ignored;
            fs::remove_all(mount_->path() + "/spool", ignored);
        }
        mount_.reset();
    }

    // One figure for the table: file system, column, value.
    void Record(const std::string& column, const std::string& value) {
        std::printf("fs-matrix | %s | %s | %s\n", NameOf(GetParam()).c_str(), column.c_str(), value.c_str());
        std::fflush(stdout);
    }

    std::unique_ptr<ScopedMount> mount_;
};

TEST_P(FileSystemTest, KillAtAnyInstantLeavesEveryLetterWholeOrCorrected) {
    const int trials = FullMatrix() ? 25 : RaceTrials(6);
    KillAtAnyInstant(trials);
    if (!HasFailure()) Record("atomic replacement", "yes (" + std::to_string(trials) + " kills)");
}

TEST_P(FileSystemTest, TwoRunsAtOnceCorrectEveryLetterExactlyOnce) {
    TwoRunsAtOnce(kSanitized && !FullMatrix() ? 40 : 300);
}

TEST_P(FileSystemTest, ServerAppendingDuringTheRunRarelyLosesBytes) {
    // A file system in user space served by path (libfuse's high-level
    // interface, as bindfs is) refuses an open whose lookup came before a
    // rename over the name and whose open came after it: the server then
    // meets "no such file". Each request there is a round trip to the file system's process, so
    // the instant between the last check and the rename is longer: about 1%
    // of the appends are lost or refused, and enough trials are run that
    // the 5% bar is no matter of luck. Every other file system here grants
    // leases and exchanges names: not one append may be lost there.
    const bool refusals = GetParam() == FileSystem::Fuse || GetParam() == FileSystem::FuseWithoutFileTypes;
    const int trials = refusals ? (FullMatrix() ? 1000 : RaceTrials(200)) : (FullMatrix() ? 200 : RaceTrials(60));
    const AppendFigures figures =
        ServerAppendingDuringTheRun(trials, {}, refusals ? AppendLosses::LostOrRefused : AppendLosses::None);
    if (!HasFailure())
        Record("appends during the rename", std::to_string(figures.lost) + " of " + std::to_string(figures.trials) +
                                                " lost" +
                                                (refusals ? ", " + std::to_string(figures.refused) + " opens refused" : ""));
}

// What the test hook does between the writing of the copy and the rename.
std::function<void()> Meanwhile;

void CallMeanwhile(const platform::Directory&, const std::string&) { Meanwhile(); }

TEST_P(FileSystemTest, LetterChangedMeanwhileIsLeftForTheNextRun) {
    const std::string directory = users_ + "/u";
    const std::string path = directory + "/letter";
    const std::string unterminated = "Text\r\n.\r\n";
    const timespec past[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* left;  // null: no file
    };
    const Case cases[] = {
        {"grown", [&] { WriteFile(path, unterminated + "more\r\n"); }, "Text\r\n.\r\nmore\r\n"},
        {"touched", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0); }, "Text\r\n.\r\n"},
        {"replaced", [&] {
             WriteFile(directory + "/other", "other\r\n");
             ASSERT_EQ(::rename((directory + "/other").c_str(), path.c_str()), 0);
         }, "other\r\n"},
        {"removed", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path, unterminated);
        Meanwhile = c.change;
        FilesFound = 0;
        FilesCorrected = 0;
        try {
            CorrectFileWith(platform::OpenDirectory(directory), "letter", &CallMeanwhile);
        } catch (const EInOutError& failure) {
            ADD_FAILURE() << "failure " << failure.code();
        }
        EXPECT_EQ(FilesFound, 1);
        EXPECT_EQ(FilesCorrected, 0);
        if (c.left) {
            EXPECT_EQ(ReadFile(path), c.left);
        } else {
            EXPECT_FALSE(fs::exists(path));
        }
        EXPECT_TRUE(Temporaries(users_).empty());
    }
    if (!HasFailure()) Record("stale-overwrite check", "yes (grown, touched, replaced, removed)");
}

TEST_P(FileSystemTest, LetterStillBeingWrittenIsLeftForTheNextRun) {
    LetterStillBeingWritten();
    if (!HasFailure()) Record("held-open letters left", "yes");
}

TEST_P(FileSystemTest, LetterNameNeverLeadsNowhere) {
    // Every letter's copy takes its name in one step (a rename, or an
    // exchange after which the old letter goes under the copy's name): the
    // letter's name is never moved to any other name nor removed, not for an
    // instant, so a server opening the letter at any moment finds it.
    // Watched in the store below the mount, where the file system does its
    // work.
    constexpr int kLetters = 20;
    for (int i = 0; i < kLetters; ++i) AddLetter("u/m" + std::to_string(i), LfLetter(20000, i));
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, mount_->InStore(users_ + "/u").c_str(), IN_MOVED_TO | IN_DELETE), 0);
    const RunResult run = RunProgram();
    EXPECT_TRUE(run.out.ends_with(CountsLine(kLetters, kLetters))) << Visible(run.out);
    alignas(inotify_event) char events[1 << 16];
    int replaced = 0;
    for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
        for (char* at = events; at < events + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            const std::string name = event->len > 0 ? event->name : "";
            const bool temporary = name.starts_with(".qelm-corrector-");
            if ((event->mask & IN_MOVED_TO) && letters_.contains("u/" + name)) ++replaced;
            else if (!temporary) ADD_FAILURE() << (event->mask & IN_DELETE ? "removed: " : "a file moved to: ") << name;
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    EXPECT_EQ(replaced, kLetters);
    if (!HasFailure()) Record("name never missing", "yes");
}

TEST_P(FileSystemTest, ColdSpoolIsCorrectedInOneRun) {
    // Letters not in the file cache, which read ahead opens ahead of the
    // walk: none may be left for the next run because the run itself held
    // it open at its rename (a lease is then refused; FUSE would hide it).
    for (int i = 0; i < 300; ++i) AddLetter("u" + std::to_string(i % 10) + "/m" + std::to_string(i), LfLetter(500 + i * 7, i));
    for (const auto& [relative, content] : letters_) EvictFromCache(users_ + "/" + relative);
    const RunResult first = RunProgram();
    EXPECT_TRUE(first.out.ends_with(CountsLine(300, 300))) << Visible(first.out) << first.err;
    EXPECT_EQ(ExpectEveryLetterWhole(), 300);
    EXPECT_TRUE(Temporaries(users_).empty());
}

TEST_P(FileSystemTest, FullDiskEndsTheRunWithoutHarm) {
    AddLetter("u/a", LfLetter(2u << 20, 1));
    AddLetter("u/b", LfLetter(2u << 20, 2));
    ASSERT_TRUE(mount_->Fill(1u << 20)) << "cannot fill " << NameOf(GetParam());
    const RunResult run = RunProgram();
    ExpectReport(run.err, "EInOutError", "Disk full\\.");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(ExpectEveryLetterWhole(), 0);
    EXPECT_TRUE(Temporaries(users_).empty());
    if (!HasFailure()) Record("full disk", "\"Disk full.\", letters whole");
}

// The largest value of one extended attribute the file system takes on
// `path`, up to 64 KiB; 0 when it takes none.
std::size_t LargestAttribute(const std::string& path) {
    const std::string value(1u << 16, 'v');
    std::size_t low = 0;
    std::size_t high = value.size();
    while (low < high) {
        const std::size_t middle = (low + high + 1) / 2;
        if (::setxattr(path.c_str(), "user.big", value.data(), middle, 0) == 0) low = middle;
        else high = middle - 1;
    }
    if (low > 0) {
        EXPECT_EQ(::setxattr(path.c_str(), "user.big", value.data(), low, 0), 0);
    }
    return low;
}

TEST_P(FileSystemTest, ReplacementKeepsMetadataAndOtherLinks) {
    // Owner, group, set-id bits, the largest attribute the file system
    // takes, no access ACL from the spool's default ACL, and the old bytes
    // under another link of the letter.
    AddLetter("u/letter", "needs the block\n");
    AddLetter("acl/letter", "needs the block too\n");
    const std::string letter = users_ + "/u/letter";
    const std::string inAcl = users_ + "/acl/letter";
    MakeDirs(spool_ + "/elsewhere");
    ASSERT_EQ(::link(letter.c_str(), (spool_ + "/elsewhere/link").c_str()), 0);
    ASSERT_EQ(::chown(letter.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(letter.c_str(), 06751), 0);
    const std::size_t largest = LargestAttribute(letter);
    // The kernel's ACL format: version 2, then (tag, permissions, id).
    const std::uint32_t acl[] = {2, 0x00060001, 0xFFFFFFFF, 0x00060002, 1234, 0x00040004,
                                 0xFFFFFFFF, 0x00060010, 0xFFFFFFFF, 0x00000020, 0xFFFFFFFF};
    const bool acls = ::setxattr((users_ + "/acl").c_str(), "system.posix_acl_default", acl, sizeof acl, 0) == 0;

    const RunResult run = RunProgram();
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(ExpectEveryLetterWhole(), 2);
    struct stat status {};
    ASSERT_EQ(::lstat(letter.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 06751u);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(ReadFile(spool_ + "/elsewhere/link"), "needs the block\n");
    if (largest > 0) {
        EXPECT_EQ(::getxattr(letter.c_str(), "user.big", nullptr, 0), static_cast<ssize_t>(largest));
    }
    if (acls) {
        EXPECT_EQ(::getxattr(inAcl.c_str(), "system.posix_acl_access", nullptr, 0), -1);
        EXPECT_EQ(errno, ENODATA);
    }
    if (!HasFailure())
        Record("metadata kept", std::string("owner, mode, ") +
                                    (largest > 0 ? "xattr of " + std::to_string(largest) + " bytes" : "no xattrs") +
                                    (acls ? ", no ACL inherited" : ", no ACLs"));
}

TEST_P(FileSystemTest, SparseLettersAreCorrectedAndKeepTheirHoles) {
    // A hole is a run of 0x00 bytes, ordinary line bytes: an 8 MiB hole
    // comes back byte for byte. A letter with a 1 GiB hole, twice the size
    // of the file system, is corrected too: its copy takes the blocks of its
    // data, and the room it needs is that, also where the file system
    // reports no holes (FUSE), since whole blocks of zeros are not written.
    const std::string small = users_ + "/u/sparse";
    const std::string large = users_ + "/u/larger-than-the-disk";
    MakeDirs(users_ + "/u");
    constexpr off_t kHole = 8 << 20;
    constexpr off_t kLargeHole = off_t{1} << 30;
    for (const auto& [path, hole] : {std::pair{small, kHole}, std::pair{large, kLargeHole}}) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "A\n", 2), 2);
        ASSERT_EQ(::pwrite(fd, "B\n", 2, hole), 2);
        ::close(fd);
    }
    struct stat before {};
    ASSERT_EQ(::stat(small.c_str(), &before), 0);
    RunOptions options;
    options.timeout_seconds = 120;
    const RunResult run = RunProgram(options);
    EXPECT_TRUE(run.out.ends_with(CountsLine(2, 2))) << Visible(run.out) << run.err;
    const std::string expected = "A\r\n" + std::string(kHole - 2, '\0') + "B\r\n" + kTerminatorBlock;
    EXPECT_TRUE(ReadFile(small) == expected);
    struct stat after {};
    ASSERT_EQ(::stat(small.c_str(), &after), 0);
    struct stat largeAfter {};
    ASSERT_EQ(::stat(large.c_str(), &largeAfter), 0);
    EXPECT_EQ(largeAfter.st_size, kLargeHole + 4 + static_cast<off_t>(kTerminatorBlock.size()));
    EXPECT_LT(largeAfter.st_blocks * 512, off_t{1} << 20);
    char tail[12] = {};
    const int fd = ::open(large.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, tail, sizeof tail, largeAfter.st_size - static_cast<off_t>(sizeof tail)),
              static_cast<ssize_t>(sizeof tail));
    ::close(fd);
    EXPECT_EQ(std::string(tail, sizeof tail), "B\r\n" + kTerminatorBlock);
    const bool kept = after.st_blocks * 512 < kHole / 2;
    if (!HasFailure())
        Record("holes kept", std::string(kept ? "yes" : "no") + " (" + std::to_string(before.st_blocks / 2) + " KiB before, " +
                                 std::to_string(after.st_blocks / 2) + " KiB after)");
}

TEST_P(FileSystemTest, WalkResolvesKindsWithoutFollowingLinks) {
    // On a file system whose listings give no kinds, every entry's kind is
    // looked up without following it.
    const std::string outside = mount_->path() + "/outside";
    WriteFile(outside + "/secret", "not a letter\n");
    AddLetter("u/letter", "a real letter\n");
    AddLetter("u/sub/deeper", "another\n");
    WriteFile(users_ + "/u/.hidden/letter", "not visited\n");
    fs::create_symlink(outside + "/secret", users_ + "/u/link-to-file");
    fs::create_directory_symlink(outside, users_ + "/u/link-to-dir");
    fs::create_directory_symlink(users_, users_ + "/u/loop");
    ASSERT_EQ(::mkfifo((users_ + "/u/fifo").c_str(), 0666), 0);
    const int sock = BindSocket(users_ + "/u/socket");
    ASSERT_GE(sock, 0);
    const bool unknown = ListingLacksFileTypes(users_ + "/u");
    if (GetParam() == FileSystem::Ext4WithoutFileTypes || GetParam() == FileSystem::FuseWithoutFileTypes) {
        EXPECT_TRUE(unknown) << "the listing gave kinds after all";
    }

    RunOptions options;
    options.timeout_seconds = 20;
    const RunResult run = RunProgram(options);
    ::close(sock);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with(CountsLine(2, 2))) << Visible(run.out);
    EXPECT_EQ(ReadFile(outside + "/secret"), "not a letter\n");
    EXPECT_EQ(ReadFile(users_ + "/u/.hidden/letter"), "not visited\n");
    EXPECT_EQ(ExpectEveryLetterWhole(), 2);
    if (!HasFailure()) Record("listing", unknown ? "DT_UNKNOWN, kinds looked up" : "kinds given");
}

TEST_P(FileSystemTest, LargeFolderIsListedInPartsAndEachLetterHandledOnce) {
    // A folder whose listing takes many parts, with letters replaced
    // between the parts: each letter is met exactly once (a name whose file
    // was exchanged is not listed again, whatever the file system does with
    // its place in the listing), and none is missed.
    constexpr int kLetters = 1500;
    for (int i = 0; i < kLetters; ++i) {
        std::string name = "letter" + std::to_string(i) + "-";
        name += std::string(200 - name.size(), 'x');
        AddLetter("big/" + name, "letter " + std::to_string(i) + "\n");
    }
    RunOptions options;
    options.timeout_seconds = 300;
    RunResult run = RunProgram(options);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with(CountsLine(kLetters, kLetters))) << Visible(run.out);
    EXPECT_EQ(ExpectEveryLetterWhole(), kLetters);
    EXPECT_TRUE(Temporaries(users_).empty());
    run = RunProgram(options);
    EXPECT_TRUE(run.out.ends_with(CountsLine(kLetters, 0))) << Visible(run.out);
    if (!HasFailure()) Record("listing in parts", "each letter once (" + std::to_string(kLetters) + " replaced)");
}

// Whether the test command says which skips it expects (QELM_EXPECTED_SKIPS:
// patterns separated by spaces, "*" matching anything).
bool ExpectedSkipsGiven() { return std::getenv("QELM_EXPECTED_SKIPS") != nullptr; }

bool SkipExpected(const std::string& name) {
    const char* list = std::getenv("QELM_EXPECTED_SKIPS");
    if (list == nullptr) return false;
    std::istringstream patterns(list);
    for (std::string pattern; patterns >> pattern;)
        if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
    return false;
}

// This test program run again with `arguments`, QELM_TEST_BASE set to
// `base` in its environment; its exit status and its output.
struct Nested {
    int status = -1;
    std::string output;
};

Nested RunThisProgram(const std::vector<std::string>& arguments, const std::string& base) {
    Nested nested;
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return nested;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(channel[1], 1);
        ::dup2(channel[1], 2);
        ::setenv("QELM_TEST_BASE", base.c_str(), 1);
        std::vector<char*> argv = {const_cast<char*>("/proc/self/exe")};
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(channel[1]);
    char buffer[4096];
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        nested.output.append(buffer, static_cast<std::size_t>(got));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    nested.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return nested;
}

TEST_P(FileSystemTest, HostileUserCasesHold) {
    // The hostile-user suite (HostileTest), which makes its directories
    // below QELM_TEST_BASE, run again by this program on this file system.
    // On FUSE there is no exchange to undo, so appends at the rename are
    // lost now and then (the appender above asserts that figure), and no
    // holes are reported, so a sparse letter counts as data in the room
    // check: the full matrix alone runs the cases there.
    // Under the sanitizers they run once, on the temporary directory: the
    // program's code is the same on every file system, and each run of the
    // suite there takes most of a minute.
    const bool fuse = GetParam() == FileSystem::Fuse || GetParam() == FileSystem::FuseWithoutFileTypes;
    if (fuse && !FullMatrix()) GTEST_SKIP() << "on FUSE the hostile-user cases run in scripts/fs-matrix.sh";
#if defined(__SANITIZE_ADDRESS__)
    if (!FullMatrix()) GTEST_SKIP() << "under the sanitizers the hostile-user cases run per file system in scripts/fs-matrix.sh";
#endif
    const Nested list = RunThisProgram({"--gtest_list_tests", "--gtest_filter=HostileTest.*"}, "");
    if (list.output.find("HostileTest.") == std::string::npos)
        GTEST_SKIP() << "this build has no hostile-user suite (HostileTest)";
    // The folder of a million names takes minutes per file system and more
    // room than the loop images have: the full matrix alone runs it.
    // On FUSE it is left out as well: a pass-through file system serves
    // about 1,500 letters a second, and the folder would outlast the case's
    // ten minutes; its memory is bounded by the walk, whatever serves it.
    // So is the letter extended by 64 GiB a second: FUSE reports no holes,
    // so the run reads all the zeros that the letter had when it was opened
    // through the server (one run took 32 s, the next over the minute).
    std::string excluded = FullMatrix() && !fuse ? "" : "HostileTest.MillionNames*";
    if (fuse) excluded += ":HostileTest.AppendsAtAnyMomentAreNeverLost:HostileTest.LetterExtendedThroughTheRun*";
    const std::string filter = "--gtest_filter=HostileTest.*" + (excluded.empty() ? "" : ":-" + excluded);
    const Nested run = RunThisProgram({filter}, mount_->path());
    EXPECT_EQ(run.status, 0) << run.output;

    // A case that skipped proved nothing here. Each skip must be one that
    // the test command expects on its machines, as <file system>/<case> in
    // QELM_EXPECTED_SKIPS; without that list skips are only shown. A run
    // in which every case skipped fails in any case.
    std::vector<std::string> skipped;
    int passed = 0;
    for (std::size_t at = 0; at < run.output.size();) {
        const std::size_t end = std::min(run.output.find('\n', at), run.output.size());
        const std::string line = run.output.substr(at, end - at);
        at = end + 1;
        for (const auto& [mark, passing] : {std::pair{"[  SKIPPED ] ", false}, std::pair{"[       OK ] ", true}}) {
            if (!line.starts_with(mark) || line.find(" (") == std::string::npos) continue;
            const std::string name = line.substr(std::strlen(mark), line.find(" (") - std::strlen(mark));
            if (passing) ++passed;
            else skipped.push_back(NameOf(GetParam()) + "/" + name);
        }
    }
    EXPECT_GT(passed, 0) << "every hostile-user case skipped:\n" << run.output;
    for (const std::string& name : skipped) {
        std::printf("hostile-user case skipped: %s (expected: %s)\n", name.c_str(), SkipExpected(name) ? "yes" : "no");
        if (ExpectedSkipsGiven() && !SkipExpected(name))
            ADD_FAILURE() << name << " skipped, which QELM_EXPECTED_SKIPS does not expect:\n" << run.output;
    }
    if (!HasFailure())
        Record("hostile-user cases", "pass" + (skipped.empty() ? std::string() : " (" + std::to_string(skipped.size()) + " skipped)"));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FileSystemTest, ::testing::ValuesIn(AllFileSystems()),
                         [](const ::testing::TestParamInfo<FileSystem>& info) { return NameOf(info.param); });

}  // namespace

// Where a file system grants no leases (NFS; any, with fs.leases-enable set
// to 0), here ext4 with fcntl(F_SETLEASE) failing as it fails there. The
// identity check is all that is left: the run goes on without a failure,
// appends finished before the check are kept, and a writer that keeps the
// letter open is not seen.
class WithoutLeasesTest : public SpoolTest {
protected:
    void SetUp() override {
        mount_ = std::make_unique<ScopedMount>(FileSystem::Ext4);
        if (mount_->path().empty()) GTEST_SKIP() << mount_->skipReason();
        MakeSpool(mount_->path() + "/spool");
    }
    void TearDown() override { mount_.reset(); }

    void Record(const std::string& column, const std::string& value) {
        std::printf("fs-matrix | ext4, leases refused | %s | %s\n", column.c_str(), value.c_str());
        std::fflush(stdout);
    }

    std::unique_ptr<ScopedMount> mount_;
};

TEST_F(WithoutLeasesTest, AppendsAreRarelyLostAndALetterHeldOpenIsReplaced) {
    RunOptions withoutLeases;
    withoutLeases.without_leases = true;
    const AppendFigures figures = ServerAppendingDuringTheRun(FullMatrix() ? 200 : RaceTrials(40), withoutLeases, AppendLosses::Lost);
    if (!HasFailure())
        Record("appends during the rename", std::to_string(figures.lost) + " of " + std::to_string(figures.trials) + " lost");

    // The writer's second half goes to the letter that the copy replaced:
    // the limit that the README states for such file systems.
    const std::string path = users_ + "/u/held";
    WriteFile(path, "first half\n");
    const int writer = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    const RunResult run = RunProgram(withoutLeases);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    ASSERT_EQ(::write(writer, "second half\n", 12), 12);
    ::close(writer);
    EXPECT_EQ(ReadFile(path), "first half\r\n" + kTerminatorBlock);
    EXPECT_TRUE(Temporaries(users_).empty());
    if (!HasFailure()) Record("held-open letters left", "no: replaced, later writes to the old file lost");
}

TEST(OverlayLowerLayerTest, LettersOfTheLowerLayerAreCorrectedInTheUpper) {
    // A spool that came with a container's image: its letters lie in the
    // lower layer and are copied up when first opened for writing. The
    // letter's identity survives the copy-up (else it would be left for the
    // next run forever), and the lower layer keeps its bytes.
    std::string lower;
    const std::string needs = "/spool/Users/u/needs";
    const std::string done = "/spool/Users/u/done";
    ScopedMount mount(FileSystem::Overlay, [&](const std::string& directory) {
        lower = directory;
        WriteFile(directory + needs, "needs the block\n");
        WriteFile(directory + done, kTerminated);
        ::chmod((directory + needs).c_str(), 0640);
        ::setxattr((directory + needs).c_str(), "user.kept", "yes", 3, 0);
    });
    if (mount.path().empty()) GTEST_SKIP() << mount.skipReason();
    ResetIniDirectory();
    PointIniAt(mount.path() + "/spool");

    RunResult run = RunProgram();
    EXPECT_TRUE(run.out.ends_with(CountsLine(2, 1))) << Visible(run.out) << run.err;
    EXPECT_EQ(ReadFile(mount.path() + needs), "needs the block\r\n" + kTerminatorBlock);
    EXPECT_EQ(ReadFile(mount.path() + done), kTerminated);
    struct stat status {};
    ASSERT_EQ(::stat((mount.path() + needs).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    char value[8] = {};
    EXPECT_EQ(::getxattr((mount.path() + needs).c_str(), "user.kept", value, sizeof value), 3);
    EXPECT_EQ(ReadFile(lower + needs), "needs the block\n");
    run = RunProgram();
    EXPECT_TRUE(run.out.ends_with(CountsLine(2, 0))) << Visible(run.out);
    if (!::testing::Test::HasFailure()) {
        std::printf("fs-matrix | overlay, letters in the lower layer | metadata kept | copied up and corrected: mode, xattrs; lower layer unchanged\n");
    }
}
