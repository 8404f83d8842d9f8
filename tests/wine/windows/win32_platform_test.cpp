// The Windows platform's spool operations, run under Wine: listings, the
// share mode of an open letter, and the replacement of a letter.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>
#include <set>
#include <string>

#include "platform/directory.h"
#include "platform/spool_file.h"
#include "platform/error.h"

namespace fs = std::filesystem;

namespace {

// A fresh directory per test, removed afterwards.
class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() / (std::string("qelm-platform-") + info->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        for (const auto& entry : fs::recursive_directory_iterator(root_))
            fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
        fs::remove_all(root_);
    }

    std::string Path(const std::string& name = "") const { return (root_ / name).string(); }
    static void Write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The names in the directory, with what the listing says they are.
    std::map<std::string, platform::EntryKind> Listing() const {
        std::map<std::string, platform::EntryKind> names;
        const platform::Directory directory = platform::OpenDirectory(Path());
        for (std::vector<platform::DirectoryEntry> part; platform::ListDirectoryPart(directory, part);)
            for (const auto& entry : part) names[entry.name] = entry.kind;
        return names;
    }
    static std::string ReadAll(platform::SpoolFile& file) {
        std::string bytes;
        char buffer[7];
        for (platform::SpoolPiece piece; (piece = platform::ReadSpoolFile(file, buffer, sizeof buffer)).size != 0;) {
            if (piece.hole) bytes.append(piece.size, '\0');
            else bytes.append(buffer, piece.size);
        }
        return bytes;
    }
    static int FailureCode(const std::function<void()>& operation) {
        try {
            operation();
        } catch (const EInOutError& failure) {
            return failure.code();
        }
        return 0;
    }

    fs::path root_;
};

using Kind = platform::EntryKind;

TEST_F(PlatformTest, ListingGivesEveryEntryButDotAndDotDot) {
    Write(Path("letter"), "x");
    Write(Path("a.b.c"), "");
    Write(Path(".profile"), "");
    fs::create_directory(Path("Inbox"));
    const std::map<std::string, Kind> expected = {
        {"letter", Kind::File}, {"a.b.c", Kind::File}, {".profile", Kind::File}, {"Inbox", Kind::Directory}};
    EXPECT_EQ(Listing(), expected);
}

TEST_F(PlatformTest, OnlyDirectoriesOpenAsDirectories) {
    Write(Path("letter"), "x");
    fs::create_directory(Path("Inbox"));
    const platform::Directory root = platform::OpenDirectory(Path());
    ASSERT_TRUE(root);
    EXPECT_TRUE(platform::OpenSubdirectory(root, "Inbox"));
    EXPECT_FALSE(platform::OpenSubdirectory(root, "letter"));
    EXPECT_FALSE(platform::OpenSubdirectory(root, "missing"));
    EXPECT_FALSE(platform::OpenDirectory(Path("missing")));
    EXPECT_FALSE(platform::OpenDirectory(Path("letter")));
}

TEST_F(PlatformTest, AnOpenLetterCanBeReadByOthersButNotWritten) {
    Write(Path("letter"), "Hello\r\n\r\n.\r\n");
    const platform::Directory root = platform::OpenDirectory(Path());
    platform::SpoolFile file = platform::OpenSpoolFile(root, "letter");
    ASSERT_TRUE(file);
    EXPECT_EQ(ReadAll(file), "Hello\r\n\r\n.\r\n");
    platform::RewindSpoolFile(file);
    EXPECT_EQ(ReadAll(file), "Hello\r\n\r\n.\r\n");

    EXPECT_EQ(Read(Path("letter")), "Hello\r\n\r\n.\r\n");
    std::ofstream writer(Path("letter"), std::ios::binary | std::ios::app);
    EXPECT_FALSE(writer.is_open());
}

TEST_F(PlatformTest, OpeningAMissingLetterFailsWithItsCode) {
    const platform::Directory root = platform::OpenDirectory(Path());
    EXPECT_EQ(FailureCode([&] { platform::OpenSpoolFile(root, "missing"); }), 2);  // ERROR_FILE_NOT_FOUND
}

TEST_F(PlatformTest, AReadOnlyLetterIsRefusedWithCode5) {
    Write(Path("letter"), "x");
    Write(Path("writable"), "x");
    fs::permissions(Path("letter"), fs::perms::owner_write, fs::perm_options::remove);
    const platform::Directory root = platform::OpenDirectory(Path());
    const platform::SpoolFile letter = platform::OpenSpoolFile(root, "letter");
    EXPECT_EQ(FailureCode([&] { platform::CheckWritable(root, "letter", letter); }), 5);
    const platform::SpoolFile writable = platform::OpenSpoolFile(root, "writable");
    EXPECT_EQ(FailureCode([&] { platform::CheckWritable(root, "writable", writable); }), 0);
}

TEST_F(PlatformTest, ACommittedReplacementTakesTheLettersPlace) {
    Write(Path("letter"), "old");
    const platform::Directory root = platform::OpenDirectory(Path());
    platform::SpoolFile file = platform::OpenSpoolFile(root, "letter");
    {
        platform::Replacement replacement = platform::CreateReplacement(root, "letter", file);
        platform::WriteReplacement(replacement, "new\r\n", 5);
        platform::WriteReplacement(replacement, "\r\n.\r\n", 5);
        EXPECT_EQ(Listing().size(), 2u);  // the letter and the temporary file beside it
        EXPECT_TRUE(platform::CommitReplacement(replacement, file));
    }
    EXPECT_EQ(Read(Path("letter")), "new\r\n\r\n.\r\n");
    EXPECT_EQ(Listing(), (std::map<std::string, Kind>{{"letter", Kind::File}}));
}

TEST_F(PlatformTest, AReplacementThatIsNotCommittedLeavesNothingBehind) {
    Write(Path("letter"), "old");
    const platform::Directory root = platform::OpenDirectory(Path());
    platform::SpoolFile file = platform::OpenSpoolFile(root, "letter");
    {
        platform::Replacement replacement = platform::CreateReplacement(root, "letter", file);
        platform::WriteReplacement(replacement, "new", 3);
    }
    EXPECT_EQ(Read(Path("letter")), "old");
    EXPECT_EQ(Listing(), (std::map<std::string, Kind>{{"letter", Kind::File}}));
}

TEST_F(PlatformTest, ALetterMovedAwayMeanwhileIsNotReplaced) {
    // While the letter is open, others may move it (the share mode allows
    // deletion) and put another file under its name; the replacement must
    // then not land on the newcomer.
    Write(Path("letter"), "old");
    const platform::Directory root = platform::OpenDirectory(Path());
    platform::SpoolFile file = platform::OpenSpoolFile(root, "letter");
    platform::Replacement replacement = platform::CreateReplacement(root, "letter", file);
    platform::WriteReplacement(replacement, "new", 3);
    fs::rename(Path("letter"), Path("moved"));
    Write(Path("letter"), "newcomer");

    EXPECT_FALSE(platform::CommitReplacement(replacement, file));
    replacement = platform::Replacement();
    EXPECT_EQ(Read(Path("letter")), "newcomer");
    EXPECT_EQ(Read(Path("moved")), "old");
    EXPECT_EQ(Listing(), (std::map<std::string, Kind>{{"letter", Kind::File}, {"moved", Kind::File}}));
}

TEST_F(PlatformTest, ASparseLetterReadsAsItsBytesAndItsCopyTakesItsHoles) {
    // "A" CR LF, a hole of 8 MiB, "B" CR LF.
    constexpr LONGLONG kHole = 8 << 20;
    HANDLE handle = ::CreateFileA(Path("letter").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    const bool sparse = ::DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &done, nullptr) != FALSE;
    ::WriteFile(handle, "A\r\n", 3, &done, nullptr);
    LARGE_INTEGER at{};
    at.QuadPart = 3 + kHole;
    ::SetFilePointerEx(handle, at, nullptr, FILE_BEGIN);
    ::WriteFile(handle, "B\r\n", 3, &done, nullptr);
    ::CloseHandle(handle);
    const std::string bytes = "A\r\n" + std::string(kHole, '\0') + "B\r\n";

    const platform::Directory root = platform::OpenDirectory(Path());
    EXPECT_GT(platform::RoomForCopy(root), 0u);
    platform::SpoolFile file = platform::OpenSpoolFile(root, "letter");
    std::uint64_t holes = 0;
    std::string read;
    char buffer[1 << 16];
    for (platform::SpoolPiece piece; (piece = platform::ReadSpoolFile(file, buffer, sizeof buffer)).size != 0;) {
        if (piece.hole) holes += piece.size;
        read.append(piece.hole ? std::string(piece.size, '\0') : std::string(buffer, piece.size));
    }
    EXPECT_TRUE(read == bytes);
    std::printf("sparse files: %s; hole bytes skipped when read: %llu\n", sparse ? "yes" : "no",
                static_cast<unsigned long long>(holes));

    platform::RewindSpoolFile(file);
    {
        platform::Replacement replacement = platform::CreateReplacement(root, "letter", file);
        platform::WriteReplacement(replacement, "A\r\n", 3);
        platform::SkipReplacement(replacement, kHole);
        platform::WriteReplacement(replacement, "B\r\n\r\n.\r\n", 8);
        EXPECT_TRUE(platform::CommitReplacement(replacement, file));
    }
    EXPECT_TRUE(Read(Path("letter")) == "A\r\n" + std::string(kHole, '\0') + "B\r\n\r\n.\r\n");
}

TEST_F(PlatformTest, OneLockPerLetterUntilItIsClosed) {
    Write(Path("letter"), "x");
    Write(Path("other"), "x");
    const platform::Directory root = platform::OpenDirectory(Path());
    {
        platform::SpoolFile first = platform::OpenSpoolFile(root, "letter");
        platform::SpoolFile second = platform::OpenSpoolFile(root, "letter");
        platform::SpoolFile other = platform::OpenSpoolFile(root, "other");
        EXPECT_TRUE(platform::LockSpoolFile(first));
        EXPECT_FALSE(platform::LockSpoolFile(second));
        EXPECT_TRUE(platform::LockSpoolFile(other));
    }
    platform::SpoolFile again = platform::OpenSpoolFile(root, "letter");
    EXPECT_TRUE(platform::LockSpoolFile(again));
}

TEST_F(PlatformTest, OnlyTemporariesThatNoRunWritesAreRemoved) {
    const auto twoHoursAgo = fs::file_time_type::clock::now() - std::chrono::hours(2);
    Write(Path(".qelm-corrector-old"), "left by a killed run");
    fs::last_write_time(Path(".qelm-corrector-old"), twoHoursAgo);
    Write(Path(".qelm-corrector-young"), "maybe a run beside this one");
    Write(Path("letter"), "old");
    const platform::Directory root = platform::OpenDirectory(Path());
    platform::RemoveStaleTemporary(root, ".qelm-corrector-old", 3600);
    platform::RemoveStaleTemporary(root, ".qelm-corrector-young", 3600);

    // A run still writing its copy keeps it, however old it may be.
    platform::SpoolFile file = platform::OpenSpoolFile(root, "letter");
    platform::Replacement active = platform::CreateReplacement(root, "letter", file);
    std::string activeName;
    for (const auto& [name, kind] : Listing())
        if (name.starts_with(".qelm-corrector-") && name != ".qelm-corrector-young") activeName = name;
    ASSERT_FALSE(activeName.empty());
    platform::RemoveStaleTemporary(root, activeName, 0);

    EXPECT_FALSE(fs::exists(Path(".qelm-corrector-old")));
    EXPECT_TRUE(fs::exists(Path(".qelm-corrector-young")));
    EXPECT_TRUE(fs::exists(Path(activeName)));
}

}  // namespace
