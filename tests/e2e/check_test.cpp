// qelm-spool-check from outside: what it says of each letter and why, its
// exit statuses, its JSON Lines and metrics read back by real parsers, and
// that it changes nothing, a read-only mount of the spool giving the same
// answer.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "e2e/program.h"
#include "scoped_mount.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

const std::string kTerminatedLetter = "Subject: fine\r\n\r\nHello.\r\n\r\n.\r\n\r\n";

// Runs the check program named by the build's QELM_CHECK_PROGRAM with `arguments` and no other
// options, so every call sees the ini file that the fixture points at the test's spool.
RunResult RunCheck(const std::vector<std::string>& arguments = {}) {
    RunOptions options;
    options.program = QELM_CHECK_PROGRAM;
    options.arguments = arguments;
    return RunProgram(options);
}

// Reads `text` back with the real parser of its kind ("json" or
// "metrics"); fails the test when it does not parse.
std::vector<std::string> Parse(const std::string& kind, const std::string& text) {
    // The text goes through a file rather than a pipe, so the parser script reads it from the path
    // given as its last argument.
    ScopedTempDir dir;
    WriteFile(dir / "output", text);
    RunOptions options;
    options.program = "/usr/bin/python3";
    options.arguments = {QELM_CHECK_OUTPUT_SCRIPT, kind, dir / "output"};
    const RunResult parsed = RunProgram(options);
    // A failed parse reports the script's standard error beside the text, made visible with
    // Visible so that control bytes in it show.
    EXPECT_EQ(parsed.exit_status, 0) << parsed.err << "\n" << Visible(text);
    std::vector<std::string> lines;
    std::istringstream in(parsed.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The parsed letters (sorted, the walk's order is the listing's) and the
// summary line last.
std::vector<std::string> ParsedLetters(const std::string& json) {
    std::vector<std::string> lines = Parse("json", json);
    // The empty check comes first: end() - 1 on an empty vector would point before its start.
    if (lines.empty()) return lines;
    // Only the letter lines are sorted; the last line, the summary, stays last, whatever order the
    // listing gave.
    std::sort(lines.begin(), lines.end() - 1);
    return lines;
}

bool HasRawControlBytes(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // A line feed is allowed, since the report is made of lines; every other byte below 0x20
        // and DEL counts as raw. An escape sequence in a name would therefore be caught by its ESC
        // byte.
        return (byte < 0x20 && byte != '\n') || byte == 0x7F;
    });
}

class CheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The ini location is reset before the spool is made and pointed at, so no earlier test's
        // ini file leaks into this one.
        ResetIniDirectory();
        MakeDirs(spool_ / "Users");
        PointIniAt(spool_.path());
    }
    // Joins `relative` below the spool's Users folder, where the check looks for letters.
    std::string Users(const std::string& relative) const { return spool_ / ("Users/" + relative); }

    ScopedTempDir spool_;
};

TEST_F(CheckTest, EveryReasonComesFromTheLineEngine) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string expected;  // outcome and reasons as the JSON gives them
    };
    // The "ctrl-z-inside" bytes are split as "\x1A" "C" because a hex escape takes every hex digit
    // after it, and C is one. In the text report, its Ctrl-Z is byte 4 (A, CR, LF, B come before
    // it), and 6 bytes follow it.
    const Case cases[] = {
        {"terminated", kTerminatedLetter, "terminated -"},
        {"terminated-lf", "T\n\n.\n\n", "terminated -"},
        {"terminated-then-ctrl-z", "T\r\n\r\n.\r\n\r\n\x1Axyz", "terminated -"},
        {"empty", "", "correct empty"},
        {"ctrl-z-first", "\x1Axyz\r\n", "correct empty,ctrl-z"},
        {"no-terminator", "A\r\nB\r\n", "correct no-terminator"},
        {"text-after", "A\r\n.\r\nB\r\n", "correct text-after-full-stop"},
        {"full-stop-last", "T\r\n.\r\n", "correct incomplete-terminator"},
        {"lf-breaks", "A\nB\n", "correct no-terminator,lf-line-breaks"},
        {"cr-breaks", "A\rB\r.\r\r", "correct no-terminator,cr-line-breaks"},
        {"lone-cr", "A\rB\r\n", "correct no-terminator,lone-cr"},
        {"ctrl-z-inside", "A\r\nB\x1A" "C\r\nD\r\n", "correct no-terminator,ctrl-z"},
        {"n\x1B[31m", "hidden\r\n", "correct no-terminator"},
    };
    // Thirteen letters: 3 terminated, 10 to correct. Their sizes, 0+6+6+9+6+4+7+5+11+8, give the
    // summary's bytes_to_correct=62.
    for (const Case& c : cases) WriteFile(Users("u/" + c.name), c.bytes);
    const RunResult run = RunCheck({"--json"});
    // Status 1: there are letters to correct, but none was refused.
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_EQ(run.err, "");  // no progress line: standard error is no terminal
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        // The name holding ESC [31m comes back from the JSON parser with the ESC written out as
        // the four characters \x1b.
        const std::string path = c.name == "n\x1B[31m" ? "u/n\\x1b[31m" : "u/" + c.name;
        // Each expected line is path, outcome, reasons, then the letter's size in bytes, as the
        // parser prints it.
        expected.push_back(path + " " + c.expected + " " + std::to_string(c.bytes.size()));
    }
    std::sort(expected.begin(), expected.end());
    expected.push_back("summary bytes_to_correct=62 left=0 letters=13 open_files_seen=all refused=0 status=1 "
                       "to_correct=10");
    EXPECT_EQ(ParsedLetters(run.out), expected);

    // The text report: a line for each letter to correct, naming its reasons,
    // no byte of a name raw on the terminal.
    const RunResult text = RunCheck();
    EXPECT_EQ(text.exit_status, 1);
    EXPECT_FALSE(HasRawControlBytes(text.out)) << Visible(text.out);
    // The text report escapes the ESC in a name the same way, so no raw byte reaches the terminal.
    EXPECT_NE(text.out.find("u/n\\x1b[31m: to correct (no terminator block)\n"), std::string::npos);
    // cr-breaks, "A\rB\r.\r\r", has four CRs; they are the four that are counted as dropped.
    EXPECT_NE(text.out.find("u/cr-breaks: to correct (no terminator block; CR-only line breaks: its lines run "
                            "together, CRs dropped: 4)\n"),
              std::string::npos);
    EXPECT_NE(text.out.find("u/ctrl-z-inside: to correct (no terminator block; a Ctrl-Z at byte 4, dropped with "
                            "the bytes after it: 6)\n"),
              std::string::npos);
    // Terminated letters get no line of their own in the text report.
    EXPECT_EQ(text.out.find("u/terminated"), std::string::npos);
    EXPECT_NE(text.out.find("letters found: 13\nto correct: 10\n"), std::string::npos);

    const RunResult quiet = RunCheck({"--quiet"});
    // rfind with position 0 is a test of the prefix: with --quiet the output starts with the
    // summary.
    EXPECT_EQ(quiet.out.rfind("letters found: 13\n", 0), 0u) << quiet.out;
    // Short options together, as GNU programs take them: the summary object alone.
    const RunResult quietJson = RunCheck({"-qj"});
    // -qj is -q and -j together; the output is then the summary object alone, the same as the
    // summary line of the full JSON.
    EXPECT_EQ(Parse("json", quietJson.out), std::vector<std::string>{expected.back()});
}

TEST_F(CheckTest, ExitStatusesAsMonitoringPluginsHaveThem) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> arguments;
        int status;
        std::string out;  // the start of standard output
        std::string err;  // part of standard error
    };
    // The cases run in order on one spool, and each case's prepare adds to what the earlier ones
    // left. The read-only case still sees a/1 and a/2, and status 2 wins over 1. The last cases
    // run with no ini at all, so --help and --version need none.
    const Case cases[] = {
        {"every letter terminated", [&] { WriteFile(Users("a/1"), kTerminatedLetter); }, {}, 0,
         "letters found: 1\nto correct: 0\n", ""},
        {"a letter to correct", [&] { WriteFile(Users("a/2"), "A\n"); }, {}, 1, "a/2: to correct", ""},
        {"a read-only letter to correct",
         [&] {
             // Mode 0444 on an unterminated letter is what makes it refused here, and the run
             // status 2.
             WriteFile(Users("a/3"), "A\n");
             ::chmod(Users("a/3").c_str(), 0444);
         },
         {}, 2, "", "" },
        {"no spool", [&] { WriteIni("[Server]\r\nSpool Path=/nonexistent/\r\n"); }, {}, 3, "", "No Spool Found..."},
        {"no qelm.INI", [&] { ResetIniDirectory(); }, {}, 3, "", "No QELM.INI Found..."},
        {"unknown option", [] {}, {"--frobnicate"}, 3, "", "Try 'qelm-spool-check --help'"},
        {"an operand", [] {}, {"/var/spool"}, 3, "", "extra operand"},
        {"help", [] {}, {"--help"}, 0, "Usage: qelm-spool-check [OPTION]...\n", ""},
        {"version", [] {}, {"--version"}, 0, "qelm-spool-check (QELM spool corrector) ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const RunResult run = RunCheck(c.arguments);
        EXPECT_EQ(run.exit_status, c.status) << run.out << run.err;
        if (!c.out.empty()) {
            EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        }
        // An empty `err` means standard error must be empty, not merely unchecked.
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        }
    }
    // The refusal is worded as the run's failure report words it.
    ResetIniDirectory();
    PointIniAt(spool_.path());
    const RunResult refused = RunCheck();
    EXPECT_NE(refused.out.find("a/3: refused, the run would end here: File access denied."), std::string::npos)
        << refused.out;
}

// A file system of `size` bytes mounted for the test and given back after,
// also when it fails.
TEST_F(CheckTest, ACopyThatWouldNotFitIsRefusedWithDiskFull) {
    // Mounting needs root, and ScopedMount gives an empty path, with a reason, where it cannot
    // mount.
    if (!RunningAsRoot()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    ScopedMount small(FileSystem::Tmpfs, 4u << 20);
    if (small.path().empty()) GTEST_SKIP() << small.skipReason();
    MakeDirs(small.path() + "/Users/u");
    PointIniAt(small.path());
    // A 3 MiB letter on a 4 MiB tmpfs: its corrected copy would need another 3 MiB beside it, so
    // it is refused with no-room and the run status is 2.
    WriteFile(small.path() + "/Users/u/big", std::string(3u << 20, 'x'));
    const RunResult run = RunCheck({"--json"});
    EXPECT_EQ(run.exit_status, 2);
    const std::vector<std::string> parsed = ParsedLetters(run.out);
    // Two lines: the letter and the summary.
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0], "u/big refused no-terminator,no-room " + std::to_string(3u << 20));
    EXPECT_NE(run.out.find("\"message\":\"Disk full.\""), std::string::npos) << run.out;
}

TEST_F(CheckTest, LettersThatOthersHoldAreLeftAndTheirLeaseStands) {
    // Taking a lease on a file one does not own needs root.
    if (!RunningAsRoot()) GTEST_SKIP() << "leases on others' files need root";
    for (const char* name : {"held", "leased", "locked"}) WriteFile(Users(std::string("u/") + name), "A\r\n");
    const int held = ::open(Users("u/held").c_str(), O_RDONLY | O_CLOEXEC);
    const int leased = ::open(Users("u/leased").c_str(), O_RDONLY | O_CLOEXEC);
    const int locked = ::open(Users("u/locked").c_str(), O_RDONLY | O_CLOEXEC);
    // A read lease, a plain open descriptor and an exclusive flock each mark a letter as held by
    // another process.
    ASSERT_EQ(::fcntl(leased, F_SETLEASE, F_RDLCK), 0) << std::strerror(errno);
    ASSERT_EQ(::flock(locked, LOCK_EX | LOCK_NB), 0);
    const RunResult run = RunCheck({"--json"});
    EXPECT_EQ(run.exit_status, 1);
    // The leased letter's reasons lack no-terminator: its bytes were not judged. The other two
    // were read and judged, and then left.
    const std::vector<std::string> expected = {
        "u/held left no-terminator,held-open 3",
        "u/leased left leased 3",
        "u/locked left no-terminator,locked 3",
        "summary bytes_to_correct=0 left=3 letters=3 open_files_seen=all refused=0 status=1 to_correct=0",
    };
    EXPECT_EQ(ParsedLetters(run.out), expected);
    // The leased letter was never opened: its lease was not broken.
    EXPECT_EQ(::fcntl(leased, F_GETLEASE), F_RDLCK);
    ::fcntl(leased, F_SETLEASE, F_UNLCK);
    for (const int fd : {held, leased, locked}) ::close(fd);
}

// Everything below `root` as stat shows it, with the bytes of files.
std::map<std::string, std::string> Snapshot(const std::string& root) {
    std::map<std::string, std::string> snapshot;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // lstat, so a link is recorded as itself, not as its target; its result is not checked,
        // and a failed call leaves the fields zero.
        struct stat status {};
        ::lstat(entry.path().c_str(), &status);
        std::ostringstream line;
        // ctime changes with any change of mode, owner, links or name, so equal snapshots mean
        // nothing was touched, not just nothing written.
        line << status.st_ino << " " << status.st_mode << " " << status.st_size << " " << status.st_mtim.tv_sec << "."
             << status.st_mtim.tv_nsec << " " << status.st_ctim.tv_sec << "." << status.st_ctim.tv_nsec;
        // is_regular_file follows links, so links are excluded here and their targets' bytes are
        // not read.
        if (entry.is_regular_file() && !entry.is_symlink()) line << " " << ReadFile(entry.path());
        // Keyed by path in a std::map, the snapshot does not depend on the order of the listing.
        snapshot[entry.path().string()] = line.str();
    }
    return snapshot;
}

// A read-only bind mount of a directory, undone when it goes.
class ReadOnlyView {
public:
    explicit ReadOnlyView(const std::string& source) {
        path_ = dir_ / "view";
        MakeDirs(path_);
        // A bind mount cannot be made read-only at once; it is first bound, then remounted with
        // MS_RDONLY.
        if (::mount(source.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            reason_ = std::string("bind mount: ") + std::strerror(errno);
            return;
        }
        // Set before the remount, so the destructor undoes the bind even when the remount fails.
        mounted_ = true;
        if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            reason_ = std::string("remount read-only: ") + std::strerror(errno);
    }
    ~ReadOnlyView() {
        // MNT_DETACH takes the mount away even if something still has it open.
        if (mounted_ && ::umount2(path_.c_str(), MNT_DETACH) != 0) ADD_FAILURE() << "umount " << path_;
    }
    ReadOnlyView(const ReadOnlyView&) = delete;
    ReadOnlyView& operator=(const ReadOnlyView&) = delete;

    const std::string& path() const { return path_; }
    const std::string& skipReason() const { return reason_; }

private:
    // Declared first, so it exists before the constructor uses it, and it is removed only after
    // the destructor's unmount.
    ScopedTempDir dir_;  // a fresh name: other tests mount beside this one
    std::string path_;
    std::string reason_;
    bool mounted_ = false;
};

TEST_F(CheckTest, ChangesNothingAndAReadOnlyMountGivesTheSameAnswer) {
    if (!RunningAsRoot()) GTEST_SKIP() << "a bind mount needs root";
    WriteFile(Users("a/fine"), kTerminatedLetter);
    WriteFile(Users("a/lf"), "A\nB\n");
    WriteFile(Users("b/c/empty"), "");
    WriteFile(Users("b/read-only"), "R\r\n");
    ::chmod(Users("b/read-only").c_str(), 0444);
    // A corrector run's copy left behind two hours ago: a run removes it, the
    // check leaves it.
    const std::string stale = Users("a/.qelm-corrector-1-1-1");
    WriteFile(stale, "partial");
    // Both the access time and the modification time are set two hours back.
    const timespec old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ::utimensat(AT_FDCWD, stale.c_str(), old, 0);
    const auto before = Snapshot(spool_.path());

    const RunResult writable = RunCheck({"--json"});
    // Status 2 comes from b/read-only, which is refused.
    EXPECT_EQ(writable.exit_status, 2);
    EXPECT_EQ(Snapshot(spool_.path()), before);

    ReadOnlyView view(spool_.path());
    // The skip comes after the writable run, so that part has already been checked.
    if (!view.skipReason().empty()) GTEST_SKIP() << view.skipReason();
    PointIniAt(view.path());
    const RunResult readOnly = RunCheck({"--json"});
    EXPECT_EQ(readOnly.exit_status, writable.exit_status) << readOnly.err;
    // Paths are reported relative to Users, so both mounts give equal lines.
    EXPECT_EQ(ParsedLetters(readOnly.out), ParsedLetters(writable.out));
    EXPECT_EQ(Snapshot(spool_.path()), before);
}

TEST_F(CheckTest, TheNextRunCorrectsWhatTheCheckSaid) {
    // For i from 0 to 5, i % 3 == 0 picks letters 0 and 3 as terminated, leaving 4 to correct,
    // spread over u0 and u1.
    for (int i = 0; i < 6; ++i) WriteFile(Users("u" + std::to_string(i % 2) + "/" + std::to_string(i)),
                                          i % 3 == 0 ? kTerminatedLetter : "Letter " + std::to_string(i) + "\n");
    const RunResult check = RunCheck({"--quiet"});
    EXPECT_EQ(check.exit_status, 1);
    EXPECT_NE(check.out.find("to correct: 4\n"), std::string::npos) << check.out;
    // RunProgram with no options runs the corrector itself, whose report lines end in CRLF.
    const RunResult run = RunProgram();
    EXPECT_NE(run.out.find("Files found: 6\r\nFiles corrected: 4\r\n"), std::string::npos) << run.out;
    const RunResult after = RunCheck({"--quiet"});
    EXPECT_EQ(after.exit_status, 0);
    EXPECT_NE(after.out.find("to correct: 0\n"), std::string::npos);
}

TEST_F(CheckTest, MetricsAreWrittenWholeForTheTextfileCollector) {
    WriteFile(Users("u/a"), "A\n");
    WriteFile(Users("u/b"), kTerminatedLetter);
    ScopedTempDir collector;
    const std::string file = collector / "qelm_spool.prom";
    // A file already there is replaced, not added to.
    WriteFile(file, "old\n");
    const RunResult run = RunCheck({"--quiet", "--prometheus", file});
    EXPECT_EQ(run.exit_status, 1) << run.err;
    std::vector<std::string> metrics = Parse("metrics", ReadFile(file));
    // Duration and time vary: their presence is what counts.
    ASSERT_EQ(metrics.size(), 9u);
    EXPECT_EQ(metrics[7].rfind("qelm_spool_check_duration_seconds ", 0), 0u);
    EXPECT_EQ(metrics[8].rfind("qelm_spool_check_timestamp_seconds ", 0), 0u);
    metrics.resize(7);
    const std::vector<std::string> expected = {
        "qelm_spool_check_spool_found 1",      "qelm_spool_check_letters 2",
        "qelm_spool_check_letters_to_correct 1", "qelm_spool_check_letters_left 0",
        "qelm_spool_check_letters_refused 0",  "qelm_spool_check_bytes_to_correct 2",
        "qelm_spool_check_exit_status 1",
    };
    EXPECT_EQ(metrics, expected);
    // "A\n" is 2 bytes, hence bytes_to_correct 2.
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    // One entry in the folder: the metrics file was replaced whole, with nothing left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(collector.path()), fs::directory_iterator{}), 1);

    // Without a spool the metrics still say so, for the alert to fire.
    ResetIniDirectory();
    // The --prometheus=FILE form is taken as well as a separate argument.
    EXPECT_EQ(RunCheck({"--prometheus=" + file}).exit_status, 3);
    const std::vector<std::string> missing = Parse("metrics", ReadFile(file));
    ASSERT_FALSE(missing.empty());
    EXPECT_EQ(missing[0], "qelm_spool_check_spool_found 0");
    EXPECT_NE(std::find(missing.begin(), missing.end(), "qelm_spool_check_exit_status 3"), missing.end());
}

TEST_F(CheckTest, TheProgressLineIsForATerminalAndGoneAtTheEnd) {
    // 600 letters in three folders, enough for the progress line to be drawn with 256 letters
    // checked.
    for (int i = 0; i < 600; ++i) WriteFile(Users("u" + std::to_string(i % 3) + "/" + std::to_string(i)), kTerminatedLetter);
    int terminal = -1;
    int stderrSide = -1;
    // Only standard error is the pty's other side, so the program sees a terminal there, while
    // standard output goes to /dev/null.
    ASSERT_EQ(::openpty(&terminal, &stderrSide, nullptr, nullptr, nullptr), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(stderrSide, 2);
        ::execl(QELM_CHECK_PROGRAM, QELM_CHECK_PROGRAM, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(stderrSide);
    std::string shown;
    char buffer[4096];
    for (ssize_t got; (got = ::read(terminal, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<std::size_t>(got));
    ::close(terminal);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Drawn over itself, never a line of its own, and blanked at the end.
    EXPECT_NE(shown.find("qelm-spool-check: 256 letters checked"), std::string::npos) << Visible(shown);
    EXPECT_EQ(shown.find('\n'), std::string::npos) << Visible(shown);
    // Searching from size - 2 skips the final CR and finds the one before it; only spaces may lie
    // between the two.
    const std::size_t lastDrawn = shown.rfind("\r", shown.size() - 2);
    ASSERT_NE(lastDrawn, std::string::npos);
    EXPECT_EQ(shown.back(), '\r');
    EXPECT_EQ(shown.substr(lastDrawn + 1, shown.size() - lastDrawn - 2).find_first_not_of(' '), std::string::npos)
        << Visible(shown);
}

}  // namespace
