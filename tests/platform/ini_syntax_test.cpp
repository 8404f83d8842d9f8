// The INI syntax of the POSIX reader, alone and through the file it reads.
#include <gtest/gtest.h>

#include <random>
#include <string_view>

#include "platform/config.h"
#include "platform/ini_syntax.h"
#include "test_util.h"

using namespace std::string_view_literals;

namespace {

struct IniCase {
    const char* name;
    std::string_view content;
    const char* value;
};

const IniCase kIniCases[] = {
#include "ini_cases.inc"
};

std::string SpoolPathOf(const std::string& content) { return ParseIniString(content, "Server", "Spool Path"); }

TEST(IniTest, EachFileGivesItsValue) {
    ScopedTempDir dir;
    for (const IniCase& c : kIniCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Visible(SpoolPathOf(std::string(c.content))), Visible(c.value));
        // The same bytes read from a file, NUL bytes and all.
        WriteFile(dir / "qelm.INI", c.content);
        EXPECT_EQ(Visible(platform::ReadIniString(dir / "qelm.INI", "Server", "Spool Path")), Visible(c.value));
    }
}

TEST(IniTest, ShippedExampleNamesTheSpool) {
    EXPECT_EQ(ParseIniString(ReadFile(QELM_SOURCE_DIR "/packaging/qelm.INI.example"), "Server", "Spool Path"),
              "/var/spool/qelm/");
}

TEST(IniTest, HostileInputIsReadToTheEnd) {
    const std::string huge(10 << 20, 'x');
    EXPECT_EQ(SpoolPathOf("[Server]\r\nJunk=" + huge + "\r\nSpool Path=/q/"), "/q/");
    EXPECT_EQ(SpoolPathOf("[Server]\r\nSpool Path=" + huge).size(), huge.size());
    EXPECT_EQ(SpoolPathOf("[Server]" + std::string(10 << 20, '\r') + "Spool Path=/q/"), "/q/");
    EXPECT_EQ(SpoolPathOf("[Server]\n" + std::string(10 << 20, '[')), "");
    EXPECT_EQ(SpoolPathOf("[Server]\n" + std::string(10 << 20, '=')), "");
    EXPECT_EQ(SpoolPathOf(std::string(10 << 20, '\0') + "\n[Server]\nSpool Path=/q/"), "/q/");

    // 4 MiB of random bytes (NUL, CR, LF and blanks among them, but no
    // "[" that could start another section) in the section: the key is
    // found in its middle, and a later section of the same name is not
    // searched.
    std::mt19937 random(20240601);
    std::string noise;
    for (int i = 0; i < (4 << 20); ++i) {
        const char c = static_cast<char>(random());
        noise += c == '[' ? ']' : c;
    }
    noise.insert(3u << 20, "\n[Server]\nSpool Path=/not searched/\n");
    noise.insert(2u << 20, "\r\n  Spool Path = '/q/' \x1A\r\n");
    EXPECT_EQ(Visible(SpoolPathOf("[Server]\n" + noise)), "/q/");
}

}  // namespace
