// What a corrector run would do with one letter, judged without changing
// anything: the letter is opened for reading only, and no lock or lease is
// taken.
#pragma once

#include <cstdint>
#include <string>

#include "platform/directory.h"
#include "platform/peek.h"

// What a run does with a letter.
enum class Outcome {
    Terminated,  // left as it is
    Correct,     // rewritten
    Left,        // left for a later run
    Refused,     // the run ends there with a failure report
};

// Why, as bits: a letter may have several.
enum Reason : std::uint32_t {
    // Why it is not terminated.
    kNoLines = 1u << 0,           // nothing before the end of its input
    kNoTerminator = 1u << 1,      // no full-stop line at all
    kTextAfterFullStop = 1u << 2, // lines after the last full-stop line
    kIncompleteBlock = 1u << 3,   // the last full-stop line lacks the empty line before it or after it
    // What the rewrite changes besides.
    kLfBreaks = 1u << 4,          // LF line breaks, which become CR LF
    kCrBreaks = 1u << 5,          // CRs but no LF: its lines run together
    kLoneCr = 1u << 6,            // CRs that end no line, dropped
    kCtrlZ = 1u << 7,             // a 0x1A: it and what follows are dropped
    // Why a run leaves it for a later one.
    kHeldOpen = 1u << 8,
    kLeased = 1u << 9,
    kLocked = 1u << 10,           // another corrector run is at it
    kChanged = 1u << 11,
    kLink = 1u << 12,
    kFifo = 1u << 13,
    kDevice = 1u << 14,
    kSocket = 1u << 15,
    // Why a run would refuse it.
    kNotWritable = 1u << 16,      // nobody may write it, or append-only or immutable
    kNoRoom = 1u << 17,           // the copy would not fit
};

struct Verdict {
    Outcome outcome = Outcome::Terminated;
    std::uint32_t reasons = 0;
    int code = 0;                       // Refused: the result code the run ends with
    std::uint64_t size = 0;             // bytes now
    std::uint64_t correctedSize = 0;    // Correct: bytes after the rewrite
    std::uint64_t lfBreaks = 0;         // LF line breaks that become CR LF
    std::uint64_t loneCrs = 0;          // CRs dropped
    std::uint64_t ctrlZ = 0;            // where the 0x1A stands (kCtrlZ)
    std::uint64_t afterFullStop = 0;    // bytes dropped from the last full-stop line to the end of input
};

// The look at other processes that JudgeLetter consults: their leases and
// locks, set before the walk; the files they hold open, added by JudgeLetter
// at the first letter that is not terminated.
extern platform::OpenFiles OthersOpenFiles;
extern bool OthersOpenFilesLooked;

// Judges `name` in `directory` as CorrectFile would meet it. A failure that
// the run would end with is a Refused verdict; only memory exhaustion
// passes out.
Verdict JudgeLetter(const platform::Directory& directory, const std::string& name);
