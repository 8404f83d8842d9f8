// The Windows platform's spool operations, run under Wine: listings, the
// share mode of an open letter, and the replacement of a letter.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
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
#include "run/failure.h"

namespace fs = std::filesystem;

namespace {

// A fresh directory per test, removed afterwards.
class PlatformTest : public ::testing::Test {
protected:
    // Each test gets its own directory under the system temp path, named after the current test.
    // Anything left there by an earlier run of the same test is removed first, so every test
    // starts empty. The exact listings compared below depend on that.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() / (std::string("qelm-platform-") + info->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        // Owner write permission is added back to every entry first, so that entries a test left
        // read-only can still be removed by remove_all.
        for (const auto& entry : fs::recursive_directory_iterator(root_))
            fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
        fs::remove_all(root_);
    }

    // With no name this gives the test directory itself, which the tests open as the spool root.
    std::string Path(const std::string& name = "") const { return (root_ / name).string(); }
    static void Write(const std::string& path, const std::string& bytes) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the bytes are on disk before the next line runs. Binary mode keeps CR LF exactly as
        // given.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        // Reads the whole file in binary mode, so CR LF is not translated. A file that cannot be
        // opened gives an empty string.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The names in the directory, with what the listing says they are.
    std::map<std::string, platform::EntryKind> Listing() const {
        // Keyed by name, so a name listed twice would collapse into one entry. The test of listing
        // in parts uses a multiset instead, so that it can see duplicates.
        std::map<std::string, platform::EntryKind> names;
        const platform::Directory directory = platform::OpenDirectory(Path());
        // Asks for parts until ListDirectoryPart returns false, and merges every part into the
        // map.
        for (std::vector<platform::DirectoryEntry> part; platform::ListDirectoryPart(directory, part);)
            for (const auto& entry : part) names[entry.name] = entry.kind;
        return names;
    }
    static std::string ReadAll(platform::SpoolFile& file) {
        std::string bytes;
        // The buffer is only 7 bytes, so a letter longer than that takes several reads. For
        // example, the 12-byte letter below needs at least two.
        char buffer[7];
        // A piece of size zero ends the loop. A hole piece brings no bytes in the buffer, only a
        // count, so that many zeros are appended in its place.
        for (platform::SpoolPiece piece; (piece = platform::ReadSpoolFile(file, buffer, sizeof buffer)).size != 0;) {
            if (piece.hole) bytes.append(piece.size, '\0');
            else bytes.append(buffer, piece.size);
        }
        return bytes;
    }
    // Gives the code of an EInOutError thrown by the operation, or 0 when it returns normally; any
    // other exception propagates. A test that expects 0 therefore checks that nothing was thrown.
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

// The map must match exactly, so the listing may hold neither "." nor "..". Names that start with
// a dot or hold several dots must still come back as files.
TEST_F(PlatformTest, ListingGivesEveryEntryButDotAndDotDot) {
    Write(Path("letter"), "x");
    Write(Path("a.b.c"), "");
    Write(Path(".profile"), "");
    fs::create_directory(Path("Inbox"));
    const std::map<std::string, Kind> expected = {
        {"letter", Kind::File}, {"a.b.c", Kind::File}, {".profile", Kind::File}, {"Inbox", Kind::Directory}};
    EXPECT_EQ(Listing(), expected);
}

TEST_F(PlatformTest, TheListingInPartsGivesEveryEntryOnce) {
    // Long names, so that the listing takes several parts.
    std::set<std::string> made;
    // Names run from "0" plus 120 x's (121 characters) to "699" plus 120 x's (123 characters).
    // That is 10×121 + 90×122 + 600×123 = 85 990 characters in all. EXPECT_GT below checks that
    // this took more than one part.
    for (int i = 0; i < 700; ++i) {
        const std::string name = std::to_string(i) + std::string(120, 'x');
        Write(Path(name), "");
        made.insert(name);
    }
    const platform::Directory root = platform::OpenDirectory(Path());
    std::multiset<std::string> listed;
    std::vector<platform::DirectoryEntry> part;
    int parts = 0;
    while (platform::ListDirectoryPart(root, part)) {
        // Every part for which ListDirectoryPart returned true must hold at least one entry.
        ASSERT_FALSE(part.empty());
        for (const auto& entry : part) listed.insert(entry.name);
        ++parts;
    }
    // The final call that returns false leaves the vector empty.
    EXPECT_TRUE(part.empty());
    EXPECT_FALSE(platform::ListDirectoryPart(root, part));  // and stays ended
    EXPECT_GT(parts, 1);
    // Equal sizes together with equal sets mean that each made name was listed exactly once, with
    // none missing and none repeated.
    EXPECT_EQ(listed.size(), made.size());
    EXPECT_TRUE(std::set<std::string>(listed.begin(), listed.end()) == made);
}

TEST_F(PlatformTest, ALetterBeingDeletedIsLeftAlone) {
    Write(Path("letter"), "x");
    // The handle is opened with DELETE access and full sharing, so the disposition below can mark
    // the file delete pending while it stays open.
    HANDLE holder = ::CreateFileA(Path("letter").c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    FILE_DISPOSITION_INFO remove{TRUE};
    ASSERT_TRUE(::SetFileInformationByHandle(holder, FileDispositionInfo, &remove, sizeof remove));
    // Windows refuses every open of it (delete pending), and the letter is
    // left without ending the run; Wine opens it.
    const platform::Directory root = platform::OpenDirectory(Path());
    // Whether the open fails (Windows) or succeeds (Wine), a result of 0 shows that no EInOutError
    // was thrown.
    EXPECT_EQ(FailureCode([&] { platform::OpenSpoolFile(root, "letter"); }), 0);
    ::CloseHandle(holder);
}

TEST_F(PlatformTest, AFolderPutInALettersPlaceAfterTheListingIsLeftAlone) {
    Write(Path("letter"), "x");
    const platform::Directory root = platform::OpenDirectory(Path());
    std::vector<platform::DirectoryEntry> part;
    EXPECT_TRUE(platform::ListDirectoryPart(root, part));
    EXPECT_EQ(part.size(), 1u);
    // The name is swapped for a folder after the listing reported a file, so OpenSpoolFile meets a
    // kind it did not expect.
    fs::remove(Path("letter"));
    fs::create_directory(Path("letter"));
    // The open must give an empty SpoolFile and must not throw.
    EXPECT_EQ(FailureCode([&] { EXPECT_FALSE(platform::OpenSpoolFile(root, "letter")); }), 0);
}

TEST_F(PlatformTest, OnlyDirectoriesOpenAsDirectories) {
    Write(Path("letter"), "x");
    fs::create_directory(Path("Inbox"));
    const platform::Directory root = platform::OpenDirectory(Path());
    ASSERT_TRUE(root);
    EXPECT_TRUE(platform::OpenSubdirectory(root, "Inbox"));
    // A file name or a missing name gives an empty result, not an exception.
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
    // After a rewind the same bytes read again from the start.
    platform::RewindSpoolFile(file);
    EXPECT_EQ(ReadAll(file), "Hello\r\n\r\n.\r\n");

    // While the spool file is open, another reader can still read the letter.
    EXPECT_EQ(Read(Path("letter")), "Hello\r\n\r\n.\r\n");
    std::ofstream writer(Path("letter"), std::ios::binary | std::ios::app);
    // An open for writing is refused, because the spool file's share mode does not allow writing.
    EXPECT_FALSE(writer.is_open());
}

TEST_F(PlatformTest, OpeningAMissingLetterFailsWithItsCode) {
    const platform::Directory root = platform::OpenDirectory(Path());
    EXPECT_EQ(FailureCode([&] { platform::OpenSpoolFile(root, "missing"); }), 2);  // ERROR_FILE_NOT_FOUND
}

TEST_F(PlatformTest, ReadOnlyHiddenAndSystemLettersAreRefusedWithCode5) {
    // A create-always open with normal attributes is refused on a hidden
    // or system file: such a letter is refused before any copy is made.
    const std::pair<const char*, DWORD> cases[] = {
        {"writable", FILE_ATTRIBUTE_NORMAL},
        {"read-only", FILE_ATTRIBUTE_READONLY},
        {"hidden", FILE_ATTRIBUTE_HIDDEN},
        {"system", FILE_ATTRIBUTE_SYSTEM},
        {"hidden system", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
    };
    const platform::Directory root = platform::OpenDirectory(Path());
    for (const auto& [name, attributes] : cases) {
        SCOPED_TRACE(name);
        Write(Path(name), "x");
        // FILE_ATTRIBUTE_NORMAL clears any other attributes, so each case sets exactly its own
        // attributes.
        ASSERT_TRUE(::SetFileAttributesA(Path(name).c_str(), attributes));
        const platform::SpoolFile letter = platform::OpenSpoolFile(root, name);
        // Only the plain writable letter passes. Every other case must fail with 5, the Win32 code
        // ERROR_ACCESS_DENIED.
        EXPECT_EQ(FailureCode([&] { platform::CheckWritable(root, name, letter); }),
                  attributes == FILE_ATTRIBUTE_NORMAL ? 0 : 5);
    }
    // The attributes are reset to normal so that TearDown can remove the files.
    for (const auto& [name, attributes] : cases) ::SetFileAttributesA(Path(name).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(PlatformTest, ResultCode277IsWordedAsAnyOtherCode) {
    // The code of a copy that cannot take its letter's extended attributes.
    char buffer[32];
    // "I/O error 277" is 13 characters plus its NUL, which fits the 32-byte buffer.
    EXPECT_STREQ(InOutErrorMessage(kCodeAttributesFull, buffer, sizeof buffer), "I/O error 277");
}

TEST_F(PlatformTest, ACommittedReplacementTakesTheLettersPlace) {
    Write(Path("letter"), "old");
    const platform::Directory root = platform::OpenDirectory(Path());
    platform::SpoolFile file = platform::OpenSpoolFile(root, "letter");
    {
        platform::Replacement replacement = platform::CreateReplacement(root, "letter", file);
        // The replacement is written in two calls, which must join into one content.
        platform::WriteReplacement(replacement, "new\r\n", 5);
        platform::WriteReplacement(replacement, "\r\n.\r\n", 5);
        EXPECT_EQ(Listing().size(), 2u);  // the letter and the temporary file beside it
        // The commit happens inside this scope, and the replacement's destructor runs before the
        // checks below. Those checks show that the temporary file is gone and the letter holds the
        // new bytes.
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
        // The replacement is destroyed here without a commit, which must discard its temporary
        // file and leave the letter as it was.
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

    // The name now refers to a different file than the one held open in `file`, so the commit must
    // refuse.
    EXPECT_FALSE(platform::CommitReplacement(replacement, file));
    // Assigning an empty Replacement destroys the uncommitted one before the listing below is
    // taken.
    replacement = platform::Replacement();
    EXPECT_EQ(Read(Path("letter")), "newcomer");
    // The moved original keeps its old bytes.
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
    // Marking the file sparse may fail where the file system has no sparse files. The result is
    // only printed, since the gap reads as zeros either way.
    const bool sparse = ::DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &done, nullptr) != FALSE;
    ::WriteFile(handle, "A\r\n", 3, &done, nullptr);
    LARGE_INTEGER at{};
    // Moving the pointer to 3 + 8 388 608 = 8 388 611, past the end, leaves a gap that the next
    // write fills with zeros.
    at.QuadPart = 3 + kHole;
    ::SetFilePointerEx(handle, at, nullptr, FILE_BEGIN);
    ::WriteFile(handle, "B\r\n", 3, &done, nullptr);
    ::CloseHandle(handle);
    // The expected content is 3 + 8 388 608 + 3 = 8 388 614 bytes.
    const std::string bytes = "A\r\n" + std::string(kHole, '\0') + "B\r\n";

    const platform::Directory root = platform::OpenDirectory(Path());
    EXPECT_GT(platform::RoomForCopy(root), 0u);
    platform::SpoolFile file = platform::OpenSpoolFile(root, "letter");
    std::uint64_t holes = 0;
    std::string read;
    char buffer[1 << 16];
    // The holes count records how many bytes came back as holes rather than as data. It is
    // printed, not asserted, because it depends on the file system.
    for (platform::SpoolPiece piece; (piece = platform::ReadSpoolFile(file, buffer, sizeof buffer)).size != 0;) {
        if (piece.hole) holes += piece.size;
        read.append(piece.hole ? std::string(piece.size, '\0') : std::string(buffer, piece.size));
    }
    // EXPECT_TRUE compares the strings without printing both 8 MiB values on failure, as EXPECT_EQ
    // would.
    EXPECT_TRUE(read == bytes);
    std::printf("sparse files: %s; hole bytes skipped when read: %llu\n", sparse ? "yes" : "no",
                static_cast<unsigned long long>(holes));

    platform::RewindSpoolFile(file);
    {
        platform::Replacement replacement = platform::CreateReplacement(root, "letter", file);
        platform::WriteReplacement(replacement, "A\r\n", 3);
        // The skip advances the copy by kHole bytes without writing them, so they read back as
        // zeros.
        platform::SkipReplacement(replacement, kHole);
        platform::WriteReplacement(replacement, "B\r\n\r\n.\r\n", 8);
        EXPECT_TRUE(platform::CommitReplacement(replacement, file));
    }
    // The expected file is 3 + 8 388 608 + 8 bytes.
    EXPECT_TRUE(Read(Path("letter")) == "A\r\n" + std::string(kHole, '\0') + "B\r\n\r\n.\r\n");
}

// The owner, group and DACL of a file as text, or "" where the file system
// keeps no security.
std::string SecurityText(const std::string& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    // A failed query gives "", as on a file system without security.
    if (::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, parts, nullptr, nullptr, nullptr, nullptr, &descriptor) !=
        ERROR_SUCCESS)
        return "";
    char* text = nullptr;
    ::ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1, parts, &text, nullptr);
    std::string result = text != nullptr ? text : "";
    ::LocalFree(text);
    ::LocalFree(descriptor);
    return result;
}

// Whether the file has the alternate data stream `name` (":name:$DATA"):
// Wine keeps none, and may take "letter:origin" for a name of its own.
bool HasStream(const std::string& path, const std::wstring& name) {
    WIN32_FIND_STREAM_DATA stream{};
    // Each char is widened on its own, which keeps ASCII paths as they are.
    const std::wstring wide(path.begin(), path.end());
    HANDLE search = ::FindFirstStreamW(wide.c_str(), FindStreamInfoStandard, &stream, 0);
    // Where the file system keeps no streams, the search fails and the answer is false.
    if (search == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    // Once found, the answer stays true while the loop walks the remaining streams until
    // FindNextStreamW fails.
    do found = found || name == stream.cStreamName;
    while (::FindNextStreamW(search, &stream));
    ::FindClose(search);
    return found;
}

FILETIME CreationTime(const std::string& path) {
    // The call is not checked; on failure the zeroed data gives a zero FILETIME.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data);
    return data.ftCreationTime;
}

// FILETIME has no equality of its own, so this one compares both halves and is used through
// EXPECT_TRUE.
bool operator==(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

constexpr FILETIME kLongAgo{0x5A3B8000u, 0x01BF53EBu};  // 1 January 2000

TEST_F(PlatformTest, TheCopyCarriesTheLettersSecurityAttributesCreationTimeAndStreams) {
    // A letter with a DACL of its own, protected from the folder's: only its
    // owner and SYSTEM may open it (the DACL that Wine shows for mode 0600).
    Write(Path("letter"), "old");
    // The SDDL text starts "O:<owner>G:", so this takes what lies between. For example,
    // "O:BAG:SY…" has "G:" at 4, so substr(2, 2) gives "BA".
    const std::string owner = SecurityText(Path("letter")).substr(2, SecurityText(Path("letter")).find("G:") - 2);
    PSECURITY_DESCRIPTOR own = nullptr;
    // "P" protects the DACL from the folder's entries. The two entries grant full access (FA) to
    // SYSTEM (SY) and to the owner.
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(
        ("D:P(A;;FA;;;SY)(A;;FA;;;" + owner + ")").c_str(), SDDL_REVISION_1, &own, nullptr));
    ::SetFileSecurityA(Path("letter").c_str(), DACL_SECURITY_INFORMATION, own);
    ::LocalFree(own);
    // The DACL is read back after being set, which gives the exact text the copy must carry.
    const std::string security = SecurityText(Path("letter"));

    // Attributes, creation time and a stream, each where the file system keeps it.
    ::SetFileAttributesA(Path("letter").c_str(), FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    // The attributes are read back rather than assumed, since the file system may keep or drop the
    // flag.
    const DWORD attributes = ::GetFileAttributesA(Path("letter").c_str());
    {
        HANDLE handle = ::CreateFileA(Path("letter").c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
        ::SetFileTime(handle, &kLongAgo, nullptr, nullptr);
        ::CloseHandle(handle);
    }
    // True only if the file system kept the set creation time. The check after the commit depends
    // on it.
    const bool creationTimes = CreationTime(Path("letter")) == kLongAgo;
    // Writing to "letter:origin" makes a stream where the file system supports streams, and
    // HasStream confirms it.
    Write(Path("letter") + ":origin", "scanned by the gateway");
    const bool streams = HasStream(Path("letter"), L":origin:$DATA");

    const platform::Directory root = platform::OpenDirectory(Path());
    platform::SpoolFile file = platform::OpenSpoolFile(root, "letter");
    {
        platform::Replacement replacement = platform::CreateReplacement(root, "letter", file);
        platform::WriteReplacement(replacement, "new\r\n\r\n.\r\n\r\n", 12);
        ASSERT_TRUE(platform::CommitReplacement(replacement, file));
    }
    EXPECT_EQ(Read(Path("letter")), "new\r\n\r\n.\r\n\r\n");
    // The whole SDDL text is compared, so owner, group and DACL must all match.
    EXPECT_EQ(SecurityText(Path("letter")), security);
    EXPECT_EQ(::GetFileAttributesA(Path("letter").c_str()), attributes);
    if (creationTimes) {
        EXPECT_TRUE(CreationTime(Path("letter")) == kLongAgo);
    }
    if (streams) {
        EXPECT_EQ(Read(Path("letter") + ":origin"), "scanned by the gateway");
    }
    std::printf("security: %s; creation times: %s; alternate data streams: %s\n", security.c_str(),
                creationTimes ? "yes" : "not kept (Wine)", streams ? "yes" : "none (Wine)");
}

TEST_F(PlatformTest, OneLockPerLetterUntilItIsClosed) {
    Write(Path("letter"), "x");
    Write(Path("other"), "x");
    const platform::Directory root = platform::OpenDirectory(Path());
    {
        platform::SpoolFile first = platform::OpenSpoolFile(root, "letter");
        // A second SpoolFile on the same letter must not get the lock while the first holds it. A
        // different letter is locked on its own.
        platform::SpoolFile second = platform::OpenSpoolFile(root, "letter");
        platform::SpoolFile other = platform::OpenSpoolFile(root, "other");
        EXPECT_TRUE(platform::LockSpoolFile(first));
        EXPECT_FALSE(platform::LockSpoolFile(second));
        EXPECT_TRUE(platform::LockSpoolFile(other));
    }
    // Closing every SpoolFile on the letter at the end of the scope releases its lock, so a new
    // open can take it again.
    platform::SpoolFile again = platform::OpenSpoolFile(root, "letter");
    EXPECT_TRUE(platform::LockSpoolFile(again));
}

TEST_F(PlatformTest, OnlyTemporariesThatNoRunWritesAreRemoved) {
    const auto twoHoursAgo = fs::file_time_type::clock::now() - std::chrono::hours(2);
    const std::string old = ".qelm-corrector-1f4-3-0123456789abcdef";
    const std::string young = ".qelm-corrector-1f4-4-0123456789abcdef";
    Write(Path(old), "left by a killed run");
    // Two hours is 7200 seconds, past the 3600-second limit below, so this file counts as stale.
    // The young file, just written, does not.
    fs::last_write_time(Path(old), twoHoursAgo);
    Write(Path(young), "maybe a run beside this one");
    Write(Path("letter"), "old");
    const platform::Directory root = platform::OpenDirectory(Path());
    platform::RemoveStaleTemporary(root, old, 3600);
    platform::RemoveStaleTemporary(root, young, 3600);

    // A run still writing its copy keeps it, however old it may be.
    platform::SpoolFile file = platform::OpenSpoolFile(root, "letter");
    // The open replacement creates its own temporary beside the letter. The old file is already
    // removed, so the only other name with the prefix is the young one, and it is excluded.
    platform::Replacement active = platform::CreateReplacement(root, "letter", file);
    std::string activeName;
    for (const auto& [name, kind] : Listing())
        if (name.starts_with(".qelm-corrector-") && name != young) activeName = name;
    ASSERT_FALSE(activeName.empty());
    // With a limit of 0 the active file is old enough by age alone. It must still be kept, because
    // its replacement is still open.
    platform::RemoveStaleTemporary(root, activeName, 0);

    EXPECT_FALSE(fs::exists(Path(old)));
    EXPECT_TRUE(fs::exists(Path(young)));
    EXPECT_TRUE(fs::exists(Path(activeName)));
}

}  // namespace
