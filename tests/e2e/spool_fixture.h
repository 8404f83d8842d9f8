// The spool that the reliability tests break in every way they can, in a
// directory they are given (a fresh temporary one, or one on a file system
// mounted for the test), and the checks they run on it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/program.h"

// The sanitizers make every run of the program many times slower. There a
// race trial (kills, appends, runs at once) is made a few times, enough to
// take each path of the program under the sanitizers; the timing of the
// races is the optimised build's, which makes the full number of trials.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif
inline int RaceTrials(int full) { return kSanitized && full > 3 ? 3 : full; }

// A letter with LF line breaks and no full-stop line: it needs a full
// rewrite, and its corrected form is easy to state.
std::string LfLetter(std::size_t size, unsigned seed);
std::string Corrected(const std::string& lfLetter);

extern const char* const kTerminated;
extern const std::string kTerminatorBlock;

// Names of the corrector's temporary files anywhere below `root`.
std::vector<std::string> Temporaries(const std::string& root);

std::string CountsLine(int found, int corrected);

// Starts the program with its output thrown away; Wait gives its exit
// status, or minus the signal that ended it.
pid_t Start(const RunOptions& options = {});
int Wait(pid_t child);

// Appends one line to `path` the way a mail server does: open, append,
// close. False when the open failed.
bool AppendLine(const std::string& path, const std::string& line);

// What became of the appends made at random moments of corrections.
struct AppendFigures {
    int trials = 0;
    int lost = 0;      // the letter afterwards lacks the appended line
    int refused = 0;   // the server's open failed: the name led nowhere
    int replaced = 0;  // the corrector replaced the letter
};

// What a file system lets an append at the instant of the rename suffer.
enum class AppendLosses {
    None,             // leases and the exchange: not one append lost
    Lost,             // no leases: an append between the last check and the
                      // rename goes to the replaced letter
    LostOrRefused,    // FUSE served by path: no exchange to undo, and the
                      // server's open may find the name leading nowhere
};

class SpoolTest : public ::testing::Test {
protected:
    // Makes the spool in `base` and points qelm.INI at it.
    void MakeSpool(const std::string& base);

    // Writes letters below Users and remembers their original bytes.
    void AddLetter(const std::string& relative, const std::string& content);

    // Every letter holds its original or its corrected bytes; returns how
    // many are corrected.
    int ExpectEveryLetterWhole();

    // The checks shared by every place a spool may live; the numbers of
    // trials and letters are the caller's.
    void KillAtAnyInstant(int trials);
    void TwoRunsAtOnce(int letters);
    // No append lost or refused where the file system grants leases and
    // exchanges names; where it cannot (`losses`), at most 5% of the trials.
    AppendFigures ServerAppendingDuringTheRun(int trials, const RunOptions& options = {},
                                              AppendLosses losses = AppendLosses::None);
    void LetterStillBeingWritten();

    std::string spool_;
    std::string users_;
    std::map<std::string, std::string> letters_;

private:
    // Corrected(letters_[relative]), made once per letter: the trials check
    // every letter after every run.
    const std::string& CorrectedLetter(const std::string& relative);
    std::map<std::string, std::string> corrected_;
};
