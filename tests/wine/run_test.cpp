// The Windows program's runs under Wine: what each end of a run prints, in
// English and Russian, and the failure report.
#include <gtest/gtest.h>

#include <regex>

#include "run/version.h"
#include "test_util.h"
#include "wine/wine_program.h"

namespace {

class WineRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        PrepareWinePrefix();
        RemoveIni();
    }
    void TearDown() override { RemoveIni(); }

    // An INI file naming a spool whose Users directory exists and is empty.
    void MakeEmptySpool() {
        MakeDirs(spool_ / "Users");
        WriteIni("[Server]\r\nSpool Path=" + WindowsPath(spool_.path()) + "\\\r\n");
    }

    ScopedTempDir spool_;
};

const std::string kFoundEmpty = "QELM Spool found...\r\n\r\nFiles found: 0\r\nFiles corrected: 0\r\n";

TEST_F(WineRunTest, EachEndPrintsItsLinesAndExitsZero) {
    struct Case {
        const char* name;
        std::string ini;  // empty: no qelm.INI at all
        std::string status;
    };
    MakeDirs(spool_ / "Users");
    const std::string spool = WindowsPath(spool_.path());
    const Case cases[] = {
        {"no INI file", "", "No QELM.INI Found...\r\n"},
        {"no Spool Path key", "[Server]\r\nOther=1\r\n", "No Spool Found...\r\n"},
        {"spool without Users", "[Server]\r\nSpool Path=Z:\\nonexistent\\\r\n", "No Spool Found...\r\n"},
        {"value without closing backslash", "[Server]\r\nSpool Path=" + spool + "\r\n", "No Spool Found...\r\n"},
        {"spool found", "[Server]\r\nSpool Path=" + spool + "\\\r\n", kFoundEmpty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveIni();
        if (!c.ini.empty()) WriteIni(c.ini);
        const RunResult run = RunWindowsProgram();
        EXPECT_EQ(Visible(run.out), Visible(EnglishBanner() + c.status));
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exit_status, 0);
    }
}

TEST_F(WineRunTest, FileAndPipeReceiveTheSameBytes) {
    MakeEmptySpool();
    RunOptions toFile;
    toFile.stdout_kind = Stdout::File;
    const RunResult file = RunWindowsProgram(toFile);
    EXPECT_EQ(Visible(file.out), Visible(EnglishBanner() + kFoundEmpty));
    EXPECT_EQ(file.out, RunWindowsProgram().out);
}

// The report: "Exception <kind> in module qelm-spool-corrector.exe at <8 hex
// digits>.", the message with a full stop, and an empty line, each ended by
// CR LF.
void ExpectWindowsReport(const std::string& err, const std::string& message) {
    const std::regex form("Exception EInOutError in module qelm-spool-corrector\\.exe at [0-9A-F]{8}\\.\r\n" +
                          message + "\r\n\r\n");
    EXPECT_TRUE(std::regex_match(err, form)) << Visible(err);
}

TEST_F(WineRunTest, FailedStandardOutputIsReportedWithTheWindowsCode) {
    MakeEmptySpool();
    RunOptions full;
    full.stdout_kind = Stdout::DevFull;
    RunResult run = RunWindowsProgram(full);
    ExpectWindowsReport(run.err, "I/O error 112\\.");  // ERROR_DISK_FULL
    EXPECT_EQ(run.exit_status, 1);

    RunOptions broken;
    broken.stdout_kind = Stdout::ClosedPipe;
    run = RunWindowsProgram(broken);
    ExpectWindowsReport(run.err, "I/O error [0-9]+\\.");
    EXPECT_EQ(run.exit_status, 1);
}

TEST_F(WineRunTest, RussianSystemPrintsTheTextsInCodePage866) {
    WriteIni("[Server]\r\n");
    RunOptions options;
    options.environment = {"LC_ALL=ru_RU.UTF-8"};
    const RunResult run = RunWindowsProgram(options);
    // "Корректор спула QELM", "Версия ...: дописывает в конец каждого
    // письма блок-терминатор" and "Спул QELM не найден...", byte for byte in
    // code page 866: С is 0x91 there where code page 1251 has 0xD1, and
    // every text keeps its length.
    EXPECT_EQ(Visible(run.out),
              Visible("\r\n\x8A\xAE\xE0\xE0\xA5\xAA\xE2\xAE\xE0 \xE1\xAF\xE3\xAB\xA0 QELM\r\n"
                      "\x82\xA5\xE0\xE1\xA8\xEF " QELM_VERSION
                      ": \xA4\xAE\xAF\xA8\xE1\xEB\xA2\xA0\xA5\xE2 \xA2 \xAA\xAE\xAD\xA5\xE6 \xAA\xA0\xA6\xA4\xAE\xA3\xAE "
                      "\xAF\xA8\xE1\xEC\xAC\xA0 \xA1\xAB\xAE\xAA-\xE2\xA5\xE0\xAC\xA8\xAD\xA0\xE2\xAE\xE0\r\n\r\n"
                      "\x91\xAF\xE3\xAB QELM \xAD\xA5 \xAD\xA0\xA9\xA4\xA5\xAD...\r\n"));
    EXPECT_EQ(run.exit_status, 0);

    // The report stays English.
    options.stdout_kind = Stdout::DevFull;
    const RunResult failed = RunWindowsProgram(options);
    ExpectWindowsReport(failed.err, "I/O error 112\\.");
}

// What a console shows of a run whose console has output code page
// `codePage`, row by row in UTF-8 (trailing spaces removed).
RunResult RunOnConsole(const std::string& codePage, const std::string& locale, const std::string& screen) {
    RunOptions options;
    options.environment = {locale};
    return RunOnWineConsole(QELM_CONSOLE_CAPTURE, {codePage, WindowsPath(screen), WindowsPath(QELM_WINDOWS_PROGRAM)},
                            options);
}

TEST_F(WineRunTest, AConsoleShowsTheTextsWhateverItsCodePage) {
    // The texts are given to a console as characters: the console's own
    // output code page, UTF-8 included, does not garble them. 1252 has no
    // Cyrillic letters at all.
    WriteIni("[Server]\r\n");
    ScopedTempDir screens;
    const std::string russianTitle = "\xD0\x9A\xD0\xBE\xD1\x80\xD1\x80\xD0\xB5\xD0\xBA\xD1\x82\xD0\xBE\xD1\x80 "
                                     "\xD1\x81\xD0\xBF\xD1\x83\xD0\xBB\xD0\xB0 QELM";  // Корректор спула QELM
    const std::string russianNoSpool = "\xD0\xA1\xD0\xBF\xD1\x83\xD0\xBB QELM \xD0\xBD\xD0\xB5 "
                                       "\xD0\xBD\xD0\xB0\xD0\xB9\xD0\xB4\xD0\xB5\xD0\xBD...";  // Спул QELM не найден...
    for (const char* codePage : {"866", "65001", "437", "1252"}) {
        SCOPED_TRACE(std::string("console code page ") + codePage);
        const std::string russian = screens / (std::string("ru-") + codePage);
        RunResult run = RunOnConsole(codePage, "LC_ALL=ru_RU.UTF-8", russian);
        EXPECT_EQ(run.exit_status, 0) << Visible(run.out);
        const std::string shown = ReadFile(russian);
        EXPECT_TRUE(shown.starts_with("\n" + russianTitle + "\n")) << shown;
        EXPECT_TRUE(shown.ends_with("\n\n" + russianNoSpool + "\n")) << shown;

        const std::string english = screens / (std::string("en-") + codePage);
        run = RunOnConsole(codePage, "LC_ALL=en_US.UTF-8", english);
        EXPECT_EQ(run.exit_status, 0) << Visible(run.out);
        EXPECT_TRUE(ReadFile(english).starts_with("\nQELM Spool Corrector\n")) << ReadFile(english);
        EXPECT_TRUE(ReadFile(english).ends_with("\n\nNo Spool Found...\n")) << ReadFile(english);
    }
}

TEST_F(WineRunTest, OtherSystemLanguagesPrintEnglish) {
    WriteIni("[Server]\r\n");
    for (const char* locale : {"LC_ALL=ru_UA.UTF-8", "LC_ALL=de_DE.UTF-8", "LC_ALL=en_US.UTF-8", "LC_ALL=C"}) {
        SCOPED_TRACE(locale);
        RunOptions options;
        options.environment = {locale};
        EXPECT_EQ(Visible(RunWindowsProgram(options).out), Visible(EnglishBanner() + "No Spool Found...\r\n"));
    }
}

}  // namespace
