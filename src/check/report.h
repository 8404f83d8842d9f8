// The check's report: a line per letter for people, JSON Lines for
// programs, and metrics for the node exporter's textfile collector.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "check/judge.h"

// The counts of one check.
struct CheckTotals {
    std::uint64_t found = 0;
    std::uint64_t toCorrect = 0;
    std::uint64_t left = 0;
    std::uint64_t refused = 0;
    std::uint64_t bytesToCorrect = 0;  // the size now of the letters to correct
    int firstRefusal = 0;              // the result code of the first refused letter
};

// Bytes of a name fit for a terminal and a JSON string: valid UTF-8 that is
// no control character passes; every other byte is written \xNN, a
// backslash \\.
std::string EscapeName(std::string_view bytes);

// "to correct", "left", ... as the text report names an outcome.
const char* OutcomeWord(Outcome outcome);

// One line (with its line break) of the text report for a letter.
std::string TextLine(const std::string& path, const Verdict& verdict);

// One JSON object (with its line break) for a letter.
std::string JsonLine(const std::string& path, const Verdict& verdict);

// The summary as text, and as a JSON object with the exit status.
std::string TextSummary(const CheckTotals& totals, bool openFilesVisible, bool openFilesComplete);
std::string JsonSummary(const CheckTotals& totals, int status, double seconds, std::int64_t time,
                        bool openFilesVisible, bool openFilesComplete);

// The metrics in the Prometheus text format. `spoolFound` false: the check
// found no qelm.INI or no spool, and the counts are 0.
std::string Metrics(const CheckTotals& totals, int status, double seconds, std::int64_t time, bool spoolFound);
