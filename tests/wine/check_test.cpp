// qelm-spool-check.exe under Wine: the same judgement as on Linux, with
// paths below Users joined by "/", and the read-only attribute refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_util.h"
#include "wine/wine_program.h"

namespace {

// Runs the check tool with --json over three letters (one already terminated, one with LF line
// breaks and no terminator, one read-only) and expects exit status 2, a line per letter, the
// totals, and every file left as it was.
TEST(WineCheckTest, TellsWhatARunWouldDoAndChangesNothing) {
    PrepareWinePrefix();
    ScopedTempDir spool;
    const std::string fine = "Subject: fine\r\n\r\nHello.\r\n\r\n.\r\n\r\n";
    WriteFile(spool / "Users/bob/fine", fine);
    WriteFile(spool / "Users/bob/inbox/lf", "A\nB\n");
    WriteFile(spool / "Users/ro", "R\r\n");
    ASSERT_EQ(::chmod((spool / "Users/ro").c_str(), 0444), 0);  // the read-only attribute under Wine
    // The value ends in a backslash, as a spool path must for the program to find the spool.
    WriteIni("[Server]\r\nSpool Path=" + WindowsPath(spool.path()) + "\\\r\n");
    RunOptions options;
    options.arguments = {"--json"};
    const RunResult run = RunUnderWine(QELM_WINDOWS_CHECK, options);
    // Removed right after the run, before any check, so the next test starts without an INI file.
    RemoveIni();
    EXPECT_EQ(run.exit_status, 2) << run.out << run.err;
    // Letter paths are relative to Users and joined by "/", even under Wine.
    EXPECT_NE(run.out.find("{\"path\":\"bob/fine\",\"outcome\":\"terminated\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("{\"path\":\"bob/inbox/lf\",\"outcome\":\"correct\",\"reasons\":[\"no-terminator\","
                           "\"lf-line-breaks\"]"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("{\"path\":\"ro\",\"outcome\":\"refused\""), std::string::npos) << run.out;
    // Three letters in all: only the LF letter is to be corrected, the read-only one is refused,
    // and the terminated one is neither.
    EXPECT_NE(run.out.find("\"letters\":3,\"to_correct\":1,\"left\":0,\"refused\":1"), std::string::npos);
    EXPECT_NE(run.out.find("\"open_files_seen\":\"none\""), std::string::npos);
    // Check mode writes nothing: each letter keeps the bytes it was written with.
    EXPECT_EQ(ReadFile(spool / "Users/bob/inbox/lf"), "A\nB\n");
    EXPECT_EQ(ReadFile(spool / "Users/bob/fine"), fine);
    ::chmod((spool / "Users/ro").c_str(), 0644);
}

}  // namespace
