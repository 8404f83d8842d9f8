/*
 * Runs the read-only check end to end: CheckMain reads the options, then RunCheck locates the
 * spool, looks at other processes' locks and walks the Users folder with Visit. Visit judges each
 * letter, adds it to the shared Totals and prints its line. Report text piles up in Output and
 * goes to standard output in pieces of at least 64 KiB, then whole at the end, while progress and
 * errors go to standard error. The totals give the exit status, the summary and the optional
 * metrics file, which is written only after standard output has been flushed.
 */
#include "check/check.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "check/judge.h"
#include "check/report.h"
#include "locate/locator.h"
#include "platform/error.h"
#include "platform/peek.h"
#include "platform/process.h"
#include "platform/report_file.h"
#include "run/failure.h"
#include "run/version.h"
#include "spool/walk.h"

namespace {

constexpr std::string_view kProgram = "qelm-spool-check";

enum class Format { Text, Json };

struct CheckOptions {
    Format format = Format::Text;
    bool quiet = false;
    std::string prometheus;  // the metrics file, or empty
};

// The state of one check, for the walk's visits.
CheckOptions Options;
// Counts for the whole walk: Visit adds to them, and RunCheck turns them into the status, the
// summary and the metrics.
CheckTotals Totals;
std::string WalkRoot;
std::string Output;  // standard output, written in large pieces
bool Progress = false;
// The earliest time the next progress line may be shown; RunCheck sets it to the start, so the
// first check shows one at once.
std::chrono::steady_clock::time_point NextProgress;

void FlushOutput() {
    // An empty buffer returns before opening, so standard output is opened only once there is
    // something to write.
    if (Output.empty()) return;
    // Opened at the first write, as the corrector opens it.
    static bool opened = false;
    if (!opened) {
        if (platform::OpenStandardOutput() == platform::OutputKind::Unusable) RaiseInOutError(kCodeFileNotOpen);
        opened = true;
    }
    const int code = platform::WriteStandardOutput(Output.data(), Output.size());
    // Cleared before the result is checked, so a failed write leaves no bytes pending.
    Output.clear();
    if (code != 0) RaiseInOutError(code);
}

void Print(const std::string& text) {
    Output += text;
    // Buffered up to 1 << 16 bytes before a write, so a large spool costs few writes.
    if (Output.size() >= (1u << 16)) FlushOutput();
}

void ToStandardError(std::string_view text) { platform::WriteStandardError(text.data(), text.size()); }

// A carriage return, 60 spaces and another carriage return: it blanks a progress line of up to 60
// columns and leaves the cursor at its start.
const std::string kClearLine = "\r" + std::string(60, ' ') + "\r";

void ShowProgress() {
    const auto now = std::chrono::steady_clock::now();
    // However often Visit calls, at most one line is shown each 250 ms.
    if (now < NextProgress) return;
    NextProgress = now + std::chrono::milliseconds(250);
    ToStandardError(kClearLine + std::string(kProgram) + ": " + std::to_string(Totals.found) + " letters checked");
}

void Visit(const platform::Directory& directory, const std::string& name) {
    ++Totals.found;
    const Verdict verdict = JudgeLetter(directory, name);
    switch (verdict.outcome) {
        case Outcome::Terminated: break;
        case Outcome::Correct:
            ++Totals.toCorrect;
            Totals.bytesToCorrect += verdict.size;
            break;
        case Outcome::Left: ++Totals.left; break;
        case Outcome::Refused:
            // The post-increment tests the count as it was before this letter, so only the first
            // refused letter's code is kept: the one the next run would end with.
            if (Totals.refused++ == 0) Totals.firstRefusal = verdict.code;
            break;
    }
    // JSON lists every letter, while text lists only those not terminated, so a spool of
    // terminated letters prints only the summary.
    const bool shown = Options.format == Format::Json || verdict.outcome != Outcome::Terminated;
    if (shown && !Options.quiet) {
        std::string relative = platform::RelativeDirectory(directory, WalkRoot);
        if (!relative.empty()) relative += '/';
        const std::string path = EscapeName(relative + name);
        Print(Options.format == Format::Json ? JsonLine(path, verdict) : TextLine(path, verdict));
    }
    // The clock is read only at every 256th letter (found & 255 == 0), that is at 256, 512, 768
    // and so on.
    if (Progress && (Totals.found & 255) == 0) ShowProgress();
}

int StatusOf(const CheckTotals& totals) {
    // A refusal outranks everything: one refused letter among 100 to correct gives 2. The result
    // is 0 only when every letter was terminated, which includes a walk that found none.
    if (totals.refused != 0) return kCheckRefused;
    if (totals.toCorrect != 0 || totals.left != 0) return kCheckToCorrect;
    return kCheckAllTerminated;
}

void PrintHelp() {
    Print(std::string("Usage: ") + std::string(kProgram) + " [OPTION]...\n" +
          "Tell, without changing anything, what the next run of qelm-spool-corrector\n"
          "would do with each letter of the QELM spool, and why.\n"
          "\n"
          "The spool is found as the corrector finds it, through qelm.INI. Letters are\n"
          "only read: nothing is written, locked or removed in the spool.\n"
          "\n"
          "  -j, --json             JSON Lines: an object per letter, then a summary\n"
          "  -p, --prometheus=FILE  also write the counts as node exporter textfile\n"
          "                         metrics to FILE, replaced whole\n"
          "  -q, --quiet            the summary only\n"
          "      --help             display this help and exit\n"
          "      --version          output version information and exit\n"
          "\n"
          "Exit status:\n"
          " 0  every letter is terminated\n"
          " 1  letters that the next run will correct (or leave for a later one)\n"
          " 2  a letter that the next run would refuse, ending it early\n"
          " 3  no qelm.INI, no spool, or the check itself failed\n");
}

void PrintVersion() {
    Print(std::string(kProgram) + " (QELM spool corrector) " QELM_VERSION "\n"
          "Copyright 2026 QELM Spool Corrector Maintainers. All rights reserved.\n");
}

// Usage errors, as GNU programs word them, with exit status 3.
int UsageError(const std::string& message) {
    ToStandardError(std::string(kProgram) + ": " + message + "\nTry '" + std::string(kProgram) +
                    " --help' for more information.\n");
    return kCheckFailed;
}

// Reads the options; returns -1 to go on, or the exit status.
int ReadOptions(int argc, char** argv) {
    // Options are read left to right; --help and --version act at once and return 0, so the
    // arguments after them are never looked at, even bad ones.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help") {
            PrintHelp();
            return 0;
        }
        if (arg == "--version") {
            PrintVersion();
            return 0;
        }
        if (arg == "-j" || arg == "--json") Options.format = Format::Json;
        else if (arg == "-q" || arg == "--quiet") Options.quiet = true;
        else if (arg == "-p" || arg == "--prometheus" || arg.starts_with("--prometheus=") || arg.starts_with("-p")) {
            // The separate form takes the next argument. The attached forms take what follows the
            // 13 characters of "--prometheus=" or the 2 of "-p", so "-pm.prom" and
            // "--prometheus=m.prom" both name m.prom.
            if (arg == "-p" || arg == "--prometheus") {
                if (i + 1 == argc) return UsageError("option '" + std::string(arg) + "' requires an argument");
                Options.prometheus = argv[++i];
            } else {
                Options.prometheus = std::string(arg.substr(arg.starts_with("--") ? 13 : 2));
            }
            // An attached form with nothing after it, or an empty next argument, names no file.
            if (Options.prometheus.empty()) return UsageError("the metrics file has no name");
        } else if (arg.starts_with("--")) {
            return UsageError("unrecognized option '" + EscapeName(arg) + "'");
        } else if (arg.starts_with("-") && arg.size() > 1) {
            // Short options together (-qj): each must be one that takes no
            // argument.
            for (const char option : arg.substr(1)) {
                if (option == 'j') Options.format = Format::Json;
                else if (option == 'q') Options.quiet = true;
                else return UsageError("invalid option -- '" + EscapeName(std::string_view(&option, 1)) + "'");
            }
        } else {
            // A bare "-" also ends here, since the bundled branch wants more than one character.
            return UsageError("extra operand '" + EscapeName(arg) + "'");
        }
    }
    return -1;
}

int Fail(const std::string& message) {
    // Blanks an unfinished progress line, so the message starts at the left margin.
    if (Progress) ToStandardError(kClearLine);
    ToStandardError(std::string(kProgram) + ": " + message + "\n");
    return kCheckFailed;
}

int RunCheck() {
    const auto started = std::chrono::steady_clock::now();
    const SpoolLocation location = LocateSpool();
    bool visible = false;
    bool complete = false;
    int status = kCheckFailed;
    if (location == SpoolLocation::Found) {
        // Read before the walk, because JudgeLetter consults these leases and locks from the first
        // letter on.
        OthersOpenFiles = platform::LookAtLocks();
        visible = OthersOpenFiles.visible;
        complete = OthersOpenFiles.complete;
        WalkRoot = std::string(SpoolPath) + "Users";
        // Progress is shown only when standard error is a terminal, so redirected output gets no
        // carriage-return lines.
        Progress = platform::StandardErrorIsTerminal();
        NextProgress = started;
        ScanDirectoryWith(WalkRoot, Visit, WalkOptions{.readOnly = true});
        if (Progress) ToStandardError(kClearLine);
        status = StatusOf(Totals);
    } else {
        // No summary follows on this path: the status stays 3, and only the metrics file, if one
        // was asked for, records the failure.
        ToStandardError(std::string(kProgram) + ": " +
                        (location == SpoolLocation::NoIni ? "No QELM.INI Found..." : "No Spool Found...") + "\n");
    }
    // The duration comes from the steady clock, so clock changes do not affect it; the timestamp
    // comes from the system clock, as whole seconds since the epoch.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::int64_t time = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    if (location == SpoolLocation::Found) {
        Print(Options.format == Format::Json ? JsonSummary(Totals, status, seconds, time, visible, complete)
                                             : TextSummary(Totals, visible, complete));
    }
    // Standard output is complete before the metrics file is written, so a failing metrics file
    // still leaves the report printed.
    FlushOutput();
    if (!Options.prometheus.empty()) {
        try {
            // Written even when the spool was not found, and then with spool_found 0 and status 3.
            platform::ReplaceFileWhole(Options.prometheus,
                                       Metrics(Totals, status, seconds, time, location == SpoolLocation::Found));
        } catch (const EInOutError& failure) {
            char message[32];
            // A metrics failure replaces the check's status with 3.
            return Fail(EscapeName(Options.prometheus) + ": " +
                        InOutErrorMessage(failure.code(), message, sizeof message));
        }
    }
    return status;
}

}  // namespace

int CheckMain(int argc, char** argv) {
    platform::StartUp();
    try {
        // A negative result means the options asked for a check; --help, --version and usage
        // errors return their status directly.
        int status = ReadOptions(argc, argv);
        if (status < 0) status = RunCheck();
        // Sends out what --help or --version printed.
        FlushOutput();
        return status;
    } catch (const EInOutError& failure) {
        char message[32];
        return Fail(InOutErrorMessage(failure.code(), message, sizeof message));
    } catch (const std::bad_alloc&) {
        return Fail("Out of memory");
    } catch (const std::exception& failure) {
        return Fail(failure.what());
    }
}
