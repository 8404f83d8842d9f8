// The Windows program's own whole-run tests (windows/spool_test.cpp): hostile
// names, stale and pre-made temporaries, held letters and deep trees, run
// under Wine with ANSI code page 1252 and, for the names, 1251.
#include <gtest/gtest.h>

#include "wine/wine_program.h"

namespace {

RunResult RunSpoolTests(const std::string& locale, const std::string& filter) {
    PrepareWinePrefix();
    RunOptions options;
    options.environment = WineLocale(locale);
    options.arguments = {"--gtest_filter=" + filter, WindowsPath(QELM_WINDOWS_PROGRAM)};
    options.timeout_seconds = 900;
    return RunUnderWine(QELM_WINDOWS_SPOOL_TESTS, options);
}

TEST(WineWindowsSpoolTest, EveryCaseOnAnEnglishSystem) {
    const RunResult run = RunSpoolTests("en_US.UTF-8", "*");
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ]"), std::string::npos) << run.out;
}

// Ukrainian: ANSI code page 1251, and English texts (the counts are read).
TEST(WineWindowsSpoolTest, NamesOnACyrillicSystem) {
    const RunResult run = RunSpoolTests("uk_UA.UTF-8", "*EveryName*");
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ]"), std::string::npos) << run.out;
}

}  // namespace
