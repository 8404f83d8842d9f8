// Whole runs of the Windows program over a spool on Wine's drive Z:.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "line_cases.h"
#include "scoped_mount.h"
#include "test_util.h"
#include "wine/wine_program.h"

namespace fs = std::filesystem;

namespace {

class WineSpoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        PrepareWinePrefix();
        WriteIni("[Server]\r\nSpool Path=" + WindowsPath(spool_.path()) + "\\\r\n");
    }
    void TearDown() override { RemoveIni(); }

    std::string Users(const std::string& relative) const { return spool_ / ("Users/" + relative); }

    ScopedTempDir spool_;
};

TEST_F(WineSpoolTest, EveryLetterBelowUsersIsFoundOnce) {
    const char* letters[] = {"alice/Inbox/1.msg", "alice/Inbox/a.b", "alice/Sent/2024/06/msg", "bob/Inbox/0001",
                             "bob/Archive/old/deep/er/still", "dave/lonely"};
    for (const char* letter : letters) WriteFile(Users(letter), Letter(letter));
    MakeDirs(Users("carol/Inbox"));
    // Not letters: dot names, what lies outside Users, and a directory
    // reached through a link, which Windows shows as a reparse point.
    WriteFile(Users("alice/.mailrc"), "set folder\n");
    WriteFile(Users("bob/.cache/index"), "");
    WriteFile(spool_ / "outside.msg", "not a letter");
    WriteFile(spool_ / "elsewhere/2.msg", "not a letter");
    fs::create_directory_symlink(spool_ / "elsewhere", Users("bob/elsewhere"));
    // Wine without a UTF-8 locale shows a Unix name it cannot convert
    // ("письмо") with "?" in place of its letters, which no Windows name
    // holds: it is left alone instead of failing every run.
    WriteFile(Users("dave/\xD0\xBF\xD0\xB8\xD1\x81\xD1\x8C\xD0\xBC\xD0\xBE"), "no terminator");

    const auto before = Contents(spool_.path());
    for (int run = 0; run < 2; ++run) {
        const RunResult result = RunWindowsProgram();
        EXPECT_EQ(Visible(result.out), Visible(Summary(6, 0)));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(Contents(spool_.path()), before);
    }
}

TEST_F(WineSpoolTest, EveryLineRuleOnDisk) {
    const std::vector<LineCase>& cases = LineCases();
    int rewrites = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        WriteFile(Users("user/" + std::to_string(i)), cases[i].input);
        if (cases[i].output) ++rewrites;
    }
    const int count = static_cast<int>(cases.size());

    RunResult run = RunWindowsProgram();
    EXPECT_EQ(Visible(run.out), Visible(Summary(count, rewrites)));
    EXPECT_EQ(run.exit_status, 0) << run.err;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(SameBytes(ReadFile(Users("user/" + std::to_string(i))), cases[i].output.value_or(cases[i].input)));
    }

    // A corrected spool is left as it is.
    const auto corrected = Contents(spool_.path());
    run = RunWindowsProgram();
    EXPECT_EQ(Visible(run.out), Visible(Summary(count, 0)));
    EXPECT_EQ(Contents(spool_.path()), corrected);
}

TEST_F(WineSpoolTest, ReadOnlyLetterThatNeedsCorrectingEndsTheRunUnchanged) {
    WriteFile(Users("user/letter"), "no terminator\r\n");
    fs::permissions(Users("user/letter"), fs::perms::all, fs::perm_options::remove);
    fs::permissions(Users("user/letter"), fs::perms::owner_read, fs::perm_options::add);
    const auto before = Contents(spool_.path());

    const RunResult run = RunWindowsProgram();
    EXPECT_EQ(Visible(run.out), Visible(EnglishBanner() + "QELM Spool found...\r\n\r\n"));
    EXPECT_TRUE(std::regex_match(run.err, std::regex("Exception EInOutError in module qelm-spool-corrector\\.exe at "
                                                     "[0-9A-F]{8}\\.\r\nFile access denied\\.\r\n\r\n")))
        << Visible(run.err);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(Contents(spool_.path()), before);  // no temporary file left either
}

TEST_F(WineSpoolTest, ACorrectedLetterGainsNoPermissionBit) {
    // Wine shows a file's owner and others bits as a DACL, and takes a DACL
    // set on a file back to bits in which the group has the owner's rights:
    // the copy is given the letter's DACL only where the one it was created
    // with differs. With a umask that gives new files no more than the
    // letters have, the copy keeps to the letter's bits; the folder's
    // inheritable entries (Everyone may read) are never added.
    const mode_t modes[] = {0600, 0640, 0660, 0620};
    for (const mode_t mode : modes) {
        const std::string name = Users("user/" + std::to_string(mode));
        WriteFile(name, "no terminator\n");
        ::chmod(name.c_str(), mode);
    }
    const mode_t umask = ::umask(077);
    RestartWineServer();
    const RunResult run = RunWindowsProgram();
    ::umask(umask);
    RestartWineServer();
    EXPECT_EQ(Visible(run.out), Visible(Summary(4, 4)));
    for (const mode_t mode : modes) {
        struct stat status {};
        ASSERT_EQ(::stat(Users("user/" + std::to_string(mode)).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777 & ~mode, 0u) << std::oct << mode << " became " << (status.st_mode & 07777);
    }
}

// Makes a letter of `size` bytes: "A" CR LF, a hole, "B" CR LF.
void MakeSparseLetter(const std::string& path, off_t size) {
    WriteFile(path, "A\r\n");
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "B\r\n", 3, size - 3), 3);
    ::close(fd);
}

TEST_F(WineSpoolTest, SparseLettersNeedRoomForTheirDataAlone) {
    // Wine reports no allocated ranges, so the holes are found as the whole
    // blocks of zeros they read as: they count for nothing in the room
    // check and stay holes in the copy.
    ScopedMount small(FileSystem::Tmpfs, 64u << 20);
    if (small.path().empty()) GTEST_SKIP() << small.skipReason();
    const std::string users = small.path() + "/Users/user";
    MakeDirs(users);
    WriteIni("[Server]\r\nSpool Path=" + WindowsPath(small.path()) + "\\\r\n");
    const off_t sizes[] = {off_t{1} << 30, (off_t{4} << 30) + 4099};
    for (const off_t size : sizes) MakeSparseLetter(users + "/" + std::to_string(size), size);

    RunOptions options;
    options.timeout_seconds = 300;
    const RunResult run = RunWindowsProgram(options);
    EXPECT_EQ(Visible(run.out), Visible(Summary(2, 2)));
    EXPECT_EQ(run.exit_status, 0) << Visible(run.err);
    const std::string end = "B\r\n\r\n\r\n.\r\n\r\n";
    for (const off_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string path = users + "/" + std::to_string(size);
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        struct stat status {};
        ::fstat(fd, &status);
        EXPECT_EQ(status.st_size, size + 9);
        EXPECT_LT(status.st_blocks * 512, 1 << 20);  // the holes stayed holes
        char head[3] = {};
        std::string tail(end.size(), '\0');
        ::pread(fd, head, 3, 0);
        ::pread(fd, tail.data(), tail.size(), status.st_size - static_cast<off_t>(tail.size()));
        // Nothing but zeros, unallocated, between the two lines.
        EXPECT_GE(::lseek(fd, 4096, SEEK_DATA), status.st_size - 4096 - static_cast<off_t>(tail.size()));
        ::close(fd);
        EXPECT_EQ(std::string(head, 3), "A\r\n");
        EXPECT_EQ(Visible(tail), Visible(end));
    }
    RemoveIni();
}

TEST_F(WineSpoolTest, TwoRunsAtOnceCorrectEveryLetterExactlyOnce) {
    // Both runs read the same letters; a letter that the other run holds
    // open only delays a replacement, and the run that locks a letter first
    // corrects it.
    constexpr int kLetters = 200;
    auto name = [](int i) { return "u" + std::to_string(i % 4) + "/m" + std::to_string(i); };
    auto body = [](int i) { return std::string(5000 + i * 97, 'x'); };
    for (int i = 0; i < kLetters; ++i) WriteFile(Users(name(i)), body(i) + "\n");

    RunResult results[2];
    std::thread runs[2];
    for (int i = 0; i < 2; ++i) runs[i] = std::thread([&, i] { results[i] = RunWindowsProgram(); });
    for (auto& run : runs) run.join();

    int corrected = 0;
    for (const RunResult& result : results) {
        EXPECT_EQ(result.exit_status, 0) << Visible(result.err);
        const std::size_t at = result.out.find("Files corrected: ");
        ASSERT_NE(at, std::string::npos) << Visible(result.out);
        corrected += std::stoi(result.out.substr(at + 17));
    }
    EXPECT_EQ(corrected, kLetters);
    for (int i = 0; i < kLetters; ++i)
        EXPECT_TRUE(SameBytes(ReadFile(Users(name(i))), body(i) + "\r\n" + std::string(kTerminatorBlock)));
    EXPECT_EQ(Contents(spool_.path()).size(), static_cast<std::size_t>(kLetters));  // no temporary left
}

}  // namespace
