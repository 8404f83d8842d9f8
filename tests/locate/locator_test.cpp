// Finding the spool: FindSpool over real directories and INI files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "locate/locator.h"
#include "platform/config.h"
#include "run/messages.h"
#include "run/output.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace std::string_view_literals;

namespace {

// Written into SpoolPath before each case. A case that expects it shows that FindSpool left
// SpoolPath as it found it, which the three cases printing kNoIni require.
const std::string kUntouched = "untouched";
// The exact lines FindSpool prints, CRLF included. Cases that find a spool expect nothing printed.
const std::string kNoIni = "No QELM.INI Found...\r\n";
const std::string kNoSpool = "No Spool Found...\r\n";

// What FindSpool printed, with standard output sent to a file meanwhile.
bool RunFindSpool(std::string& printed) {
    // Flushing stdio first keeps text printed before the call out of the capture. Descriptor 1 is
    // saved so that it can be put back afterwards.
    std::fflush(stdout);
    const int saved = ::dup(1);
    std::FILE* capture = std::tmpfile();
    ::dup2(::fileno(capture), 1);
    ResetStandardOutput();
    const bool found = FindSpool();
    // Flushed before descriptor 1 is restored, so all of FindSpool's text reaches the temporary
    // file and none of it the real output.
    FlushStandardOutput();
    ::dup2(saved, 1);
    ::close(saved);
    // The writes left the file position at the end. Rewinding lets the loop read the text back in
    // 256-byte pieces until fread returns zero.
    std::rewind(capture);
    printed.clear();
    char buffer[256];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, capture)) printed.append(buffer, got);
    std::fclose(capture);
    ResetStandardOutput();
    return found;
}

// What is made under an INI entry's name. The cases expect a directory, or a link to one, to count
// as no INI, and a FIFO or dangling link to count as present but unreadable.
enum class Kind { File, Directory, Fifo, DanglingLink, LinkToDirectory };

struct IniEntry {
    std::string name;
    Kind kind;
    std::string content;  // of a file
};

struct LocatorCase {
    const char* name;
    std::vector<IniEntry> ini;        // made in the directory of qelm.INI
    std::vector<std::string> dirs;    // "$" stands for the case's own directory
    std::vector<std::string> files;
    bool found;
    std::string printed;
    std::string spoolPath;            // "$" as above
};

// Replaces each '$' with `base` and keeps every other character: with base "/t/r03", "$/Users"
// becomes "/t/r03/Users". No case uses '$' for anything else.
std::string Expand(const std::string& text, const std::string& base) {
    std::string out;
    for (char c : text) c == '$' ? out += base : out += c;
    return out;
}

// The value is kept unexpanded. Its '$' becomes the case's directory only when the file is
// written.
IniEntry Ini(const std::string& value) { return {"qelm.INI", Kind::File, "[Server]\r\nSpool Path=" + value + "\r\n"}; }

TEST(LocatorTest, EachLayoutGivesItsResultAndLine) {
    ScopedTempDir temp;
    // Every case has a directory of its own, r00, r01 ..., all of one length,
    // so that values of exact lengths can be built.
    const std::size_t baseLength = (temp / "r00").size();
    // With baseLength 20, pad has 237 characters, and "$/" + pad + "/" expands to 20 + 1 + 237 + 1
    // = 259. The 260-character case adds one 'x'.
    const std::string pad(259 - baseLength - 2, 'p');  // "$/" + pad + "/" has 259 characters

    const LocatorCase cases[] = {
        {"no INI file", {}, {"$/Users"}, {}, false, kNoIni, kUntouched},
        {"a directory named qelm.INI", {{"qelm.INI", Kind::Directory, ""}}, {"$/Users"}, {}, false, kNoIni, kUntouched},
        {"a link to a directory named qelm.INI", {{"qelm.INI", Kind::LinkToDirectory, ""}}, {"$/Users"}, {}, false,
         kNoIni, kUntouched},
        {"a FIFO named qelm.INI is present but unreadable", {{"qelm.INI", Kind::Fifo, ""}}, {}, {}, false, kNoSpool,
         ""},
        {"a dangling link named qelm.INI is present but unreadable", {{"qelm.INI", Kind::DanglingLink, ""}}, {}, {},
         false, kNoSpool, ""},
        {"value ending with a separator", {Ini("$/")}, {"$/Users/alice"}, {}, true, "", "$/"},
        {"qelm.ini in another letter case", {{"QELM.ini", Kind::File, "[Server]\nSpool Path=$/\n"}}, {"$/Users"}, {},
         true, "", "$/"},
        {"the exact name wins over a good one in another case",
         {Ini("$/none/"), {"qelm.ini", Kind::File, "[Server]\nSpool Path=$/\n"}}, {"$/Users"}, {}, false, kNoSpool,
         "$/none/"},
        {"the exact name wins over a bad one in another case",
         {Ini("$/"), {"QELM.INI", Kind::File, "[Server]\nSpool Path=$/none/\n"}}, {"$/Users"}, {}, true, "", "$/"},
        {"of two names in other cases the smaller in byte order wins",
         {{"qelm.ini", Kind::File, "[Server]\nSpool Path=$/none/\n"},
          {"QELM.INI", Kind::File, "[Server]\nSpool Path=$/\n"}},
         {"$/Users"}, {}, true, "", "$/"},
        {"Users is joined to the last name", {Ini("$/spool")}, {"$/spool/Users"}, {}, false, kNoSpool, "$/spool"},
        {"a sibling named spoolUsers is the spool", {Ini("$/spool")}, {"$/spoolUsers"}, {}, true, "", "$/spool"},
        {"Users is a regular file", {Ini("$/")}, {}, {"$/Users"}, false, kNoSpool, "$/"},
        {"no Users directory", {Ini("$/")}, {"$/users"}, {}, false, kNoSpool, "$/"},
        {"empty value", {Ini("")}, {"$/Users"}, {}, false, kNoSpool, ""},
        {"missing key", {{"qelm.INI", Kind::File, "[Server]\r\nSpool=$/\r\n"}}, {"$/Users"}, {}, false, kNoSpool, ""},
        {"missing section", {{"qelm.INI", Kind::File, "[Client]\r\nSpool Path=$/\r\n"}}, {"$/Users"}, {}, false,
         kNoSpool, ""},
        {"empty INI file", {{"qelm.INI", Kind::File, ""}}, {"$/Users"}, {}, false, kNoSpool, ""},
        {"quoted value with blanks in another syntax",
         {{"qelm.INI", Kind::File, "\xEF\xBB\xBF; spool\n[server]\r  spool path = \"$/My Spool/\"  "}},
         {"$/My Spool/Users"}, {}, true, "", "$/My Spool/"},
        {"a value of 259 characters", {Ini("$/" + pad + "/")}, {"$/" + pad + "/Users"}, {}, true, "",
         "$/" + pad + "/"},
        // Its first 259 characters followed by Users name a directory too:
        // cutting the value would walk that one, whose letters are not the
        // server's.
        {"a value of 260 characters is no spool", {Ini("$/" + pad + "x/")},
         {"$/" + pad + "x/Users", "$/" + pad + "xUsers"}, {}, false, kNoSpool, ""},
        {"a value of 10 MB is no spool", {Ini(std::string(10 << 20, 'v'))}, {}, {}, false, kNoSpool, ""},
    };

    const std::string etc = platform::ConfigurationDirectory();
    int index = 0;
    for (const LocatorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Two digits from index/10 and index%10 give r00 to r99. The assertion below stops the run
        // if a table of more than 100 cases made a longer name.
        const std::string base = temp / ("r" + std::to_string(index / 10) + std::to_string(index % 10));
        ++index;
        ASSERT_EQ(base.size(), baseLength);
        MakeDirs(base);

        // Removing the directory drops the previous case's entries, such as a directory or FIFO
        // named qelm.INI, so only this case's entries remain.
        fs::remove_all(etc);
        MakeDirs(etc);
        for (const IniEntry& entry : c.ini) {
            const std::string path = etc + "/" + entry.name;
            switch (entry.kind) {
                case Kind::File: WriteFile(path, Expand(entry.content, base)); break;
                case Kind::Directory: MakeDirs(path); break;
                // No writer ever opens it, so a blocking open of it for reading would wait; the
                // case expects FindSpool to return with kNoSpool.
                case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
                // Points to a name in the case's directory that is never made.
                case Kind::DanglingLink: fs::create_symlink(base + "/nothing", path); break;
                case Kind::LinkToDirectory: fs::create_directory_symlink(base, path); break;
            }
        }
        for (const std::string& dir : c.dirs) MakeDirs(Expand(dir, base));
        for (const std::string& file : c.files) WriteFile(Expand(file, base), "");

        // Zeroing the whole buffer before writing the sentinel leaves every byte FindSpool does
        // not write as NUL. The last check fails if a long value, such as the 10 MB one, was
        // copied over the final byte.
        std::memset(SpoolPath, 0, sizeof SpoolPath);
        std::memcpy(SpoolPath, kUntouched.data(), kUntouched.size());
        std::string printed;
        const bool found = RunFindSpool(printed);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(Visible(printed), Visible(c.printed));
        // An expected "" means FindSpool cleared SpoolPath; an expected kUntouched means it never
        // wrote to it.
        EXPECT_EQ(std::string(SpoolPath), Expand(c.spoolPath, base));
        EXPECT_EQ(SpoolPath[sizeof SpoolPath - 1], '\0');
    }
    // Removed again so that tests run after this one find no qelm.INI left from the last case.
    fs::remove_all(etc);
}

}  // namespace
