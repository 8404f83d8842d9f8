/*
 * Turns verdicts and totals into what the check prints: a text line or a JSON Lines object per
 * letter, a text or JSON summary, and node exporter textfile metrics. Names pass through
 * EscapeName first, which keeps printable UTF-8 and writes every other byte as \xNN with a doubled
 * backslash, so each output line stays one line. The reason bits of a Verdict become words in
 * Reasons and names in kReasonNames. A refusal's code becomes the failure report's message through
 * InOutErrorMessage.
 */
#include "check/report.h"

#include <cstdio>

#include "run/failure.h"

namespace {

// Writes a byte as a backslash, an x and two lowercase hex digits: 0x1B gives \x1b.
void AppendHex(std::string& out, unsigned char byte) {
    constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
}

// The length of the valid UTF-8 sequence at `p` that is no control
// character (C0, DEL, C1), or 0.
std::size_t PrintableSequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = *p;
    if (c >= 0x20 && c < 0x7F) return 1;
    std::size_t length = 0;
    std::uint32_t code = 0;
    // Lead bytes C0, C1 and F5 to FF are rejected here, as are stray continuation bytes 80 to BF;
    // each accepted lead keeps only its payload bits.
    if (c >= 0xC2 && c <= 0xDF) length = 2, code = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) length = 3, code = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) length = 4, code = c & 0x07;
    else return 0;
    // A sequence cut off by the end of the name is not printable.
    if (static_cast<std::size_t>(end - p) < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        // Each following byte must be 10xxxxxx and adds six bits: C3 A9 gives (0x03 << 6) | 0x29 =
        // 0xE9, which passes every test below and yields 2.
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates, beyond Unicode, and the C1 controls.
    constexpr std::uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    // kLeast holds the smallest code each length may carry: E0 80 80 decodes to 0, which is below
    // 0x800, so it is rejected as overlong.
    if (code < kLeast[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    // Two-byte forms of the C1 controls, such as C2 85, are valid UTF-8 but are still escaped.
    if (code >= 0x80 && code <= 0x9F) return 0;
    // Marks that turn text around or hide it: shown as their bytes.
    if ((code >= 0x200B && code <= 0x200F) || (code >= 0x202A && code <= 0x202E) ||
        (code >= 0x2066 && code <= 0x2069) || code == 0xFEFF)
        return 0;
    return length;
}

std::string Number(std::uint64_t value) { return std::to_string(value); }

// The reasons of a verdict in words, "; " between them.
std::string Reasons(const Verdict& v) {
    // Reasons are added in this fixed order rather than bit order, so the same bits always read
    // the same.
    std::string text;
    auto add = [&text](const std::string& reason) {
        if (!text.empty()) text += "; ";
        text += reason;
    };
    // kNoLines reads as an empty file only when the letter now has no bytes.
    if ((v.reasons & kNoLines) != 0) add(v.size == 0 ? "empty file" : "no line before the end of its input");
    if ((v.reasons & kNoTerminator) != 0) add("no terminator block");
    if ((v.reasons & kIncompleteBlock) != 0) add("the last full-stop line lacks an empty line before or after it");
    if ((v.reasons & kTextAfterFullStop) != 0)
        add("text after the last full-stop line, dropped with it: " + Number(v.afterFullStop) + " bytes");
    if ((v.reasons & kLfBreaks) != 0) add("LF-only line breaks become CR LF: " + Number(v.lfBreaks));
    if ((v.reasons & kCrBreaks) != 0)
        add("CR-only line breaks: its lines run together, CRs dropped: " + Number(v.loneCrs));
    // Both CR reasons use the same loneCrs count; JudgeLetter sets only one of the two for a
    // letter.
    if ((v.reasons & kLoneCr) != 0) add("lone CRs dropped: " + Number(v.loneCrs));
    if ((v.reasons & kCtrlZ) != 0)
        add("a Ctrl-Z at byte " + Number(v.ctrlZ) + ", dropped with the bytes after it: " +
            Number(v.size - v.ctrlZ - 1));
    if ((v.reasons & kHeldOpen) != 0) add("held open by another process");
    if ((v.reasons & kLeased) != 0) add("another process holds a lease on it");
    if ((v.reasons & kLocked) != 0) add("locked by another corrector run");
    if ((v.reasons & kChanged) != 0) add("changed while it was checked");
    if ((v.reasons & kLink) != 0) add("now a symbolic link");
    if ((v.reasons & kFifo) != 0) add("now a FIFO");
    if ((v.reasons & kDevice) != 0) add("now a device");
    if ((v.reasons & kSocket) != 0) add("now a socket");
    if ((v.reasons & kNotWritable) != 0) add("nobody may write it, or it or its folder is append-only or immutable");
    if ((v.reasons & kNoRoom) != 0) add("its corrected copy would not fit on the file system");
    return text;
}

// The words a run's failure report gives for the refusal, with its full stop.
std::string RefusalMessage(int code) {
    char buffer[32];
    std::string message = InOutErrorMessage(code, buffer, sizeof buffer);
    // Adds the full stop that the failure report has, unless the message already ends with one; an
    // empty message stays empty.
    if (!message.empty() && message.back() != '.') message += '.';
    return message;
}

struct ReasonName {
    std::uint32_t bit;
    const char* name;
};
// JSON lists reasons in this table's order, and a bit with no entry here would not appear in JSON
// output.
constexpr ReasonName kReasonNames[] = {
    {kNoLines, "empty"},          {kNoTerminator, "no-terminator"},  {kIncompleteBlock, "incomplete-terminator"},
    {kTextAfterFullStop, "text-after-full-stop"}, {kLfBreaks, "lf-line-breaks"}, {kCrBreaks, "cr-line-breaks"},
    {kLoneCr, "lone-cr"},         {kCtrlZ, "ctrl-z"},                {kHeldOpen, "held-open"},
    {kLeased, "leased"},          {kLocked, "locked"},               {kChanged, "changed"},
    {kLink, "link"},              {kFifo, "fifo"},                   {kDevice, "device"},
    {kSocket, "socket"},          {kNotWritable, "not-writable"},    {kNoRoom, "no-room"},
};

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Terminated: return "terminated";
        case Outcome::Correct: return "correct";
        case Outcome::Left: return "left";
        case Outcome::Refused: return "refused";
    }
    // Reached only for a value outside the four enumerators.
    return "";
}

// A JSON string of text that EscapeName made (ASCII escapes, valid UTF-8).
std::string JsonString(const std::string& text) {
    // Only quotes and backslashes need escaping, since the input has no control bytes. The
    // backslashes of \xNN escapes are doubled, so a JSON reader gets back the escaped name, not
    // raw bytes.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string Seconds(double seconds) {
    char buffer[32];
    // Six decimals, so 1.5 seconds prints as 1.500000.
    std::snprintf(buffer, sizeof buffer, "%.6f", seconds);
    return buffer;
}

}  // namespace

std::string EscapeName(std::string_view bytes) {
    std::string out;
    // Each input byte gives at least one output byte, and four when it is escaped.
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p != end) {
        // Doubling a real backslash keeps the escapes unambiguous: a name holding the text \x41
        // comes out as \\x41, while \x41 alone stands for a byte.
        if (*p == '\\') {
            out += "\\\\";
            ++p;
            continue;
        }
        const std::size_t length = PrintableSequence(p, end);
        if (length == 0) {
            // Only the first byte is escaped; the rest of a rejected sequence is examined again
            // from the next byte, so each of its continuation bytes is escaped too.
            AppendHex(out, *p++);
            continue;
        }
        out.append(reinterpret_cast<const char*>(p), length);
        p += length;
    }
    return out;
}

// The words used in text lines; OutcomeName holds the names used in JSON.
const char* OutcomeWord(Outcome outcome) {
    switch (outcome) {
        case Outcome::Terminated: return "terminated";
        case Outcome::Correct: return "to correct";
        case Outcome::Left: return "left for a later run";
        case Outcome::Refused: return "refused";
    }
    return "";
}

std::string TextLine(const std::string& path, const Verdict& verdict) {
    // For example "a/x: to correct (LF-only line breaks become CR LF: 3)"; the caller has already
    // escaped the path.
    std::string line = path + ": " + OutcomeWord(verdict.outcome);
    if (verdict.outcome == Outcome::Refused) line += ", the run would end here: " + RefusalMessage(verdict.code);
    const std::string reasons = Reasons(verdict);
    if (!reasons.empty()) line += " (" + reasons + ")";
    return line + "\n";
}

std::string JsonLine(const std::string& path, const Verdict& verdict) {
    // Fields beyond path, outcome, reasons and size appear only when their outcome or reason bit
    // is set, so a terminated letter's object has just those four.
    std::string line = "{\"path\":" + JsonString(path) + ",\"outcome\":\"" + OutcomeName(verdict.outcome) + "\"";
    line += ",\"reasons\":[";
    bool first = true;
    for (const ReasonName& reason : kReasonNames) {
        if ((verdict.reasons & reason.bit) == 0) continue;
        if (!first) line += ',';
        line += std::string("\"") + reason.name + "\"";
        first = false;
    }
    line += "],\"size\":" + Number(verdict.size);
    if (verdict.outcome == Outcome::Correct) line += ",\"corrected_size\":" + Number(verdict.correctedSize);
    if ((verdict.reasons & kLfBreaks) != 0) line += ",\"lf_line_breaks\":" + Number(verdict.lfBreaks);
    if ((verdict.reasons & (kLoneCr | kCrBreaks)) != 0) line += ",\"lone_crs\":" + Number(verdict.loneCrs);
    if ((verdict.reasons & kCtrlZ) != 0) line += ",\"ctrl_z_at\":" + Number(verdict.ctrlZ);
    if ((verdict.reasons & kTextAfterFullStop) != 0)
        line += ",\"bytes_after_full_stop\":" + Number(verdict.afterFullStop);
    if (verdict.outcome == Outcome::Refused) {
        line += ",\"code\":" + std::to_string(verdict.code);
        line += ",\"message\":" + JsonString(RefusalMessage(verdict.code));
    }
    return line + "}\n";
}

namespace {

const char* OpenFilesSeen(bool visible, bool complete) {
    // "none" when open files cannot be seen at all, "all" when every process's can be seen, and
    // "own" when only this user's can.
    return !visible ? "none" : complete ? "all" : "own";
}

}  // namespace

std::string TextSummary(const CheckTotals& totals, bool openFilesVisible, bool openFilesComplete) {
    std::string text;
    text += "letters found: " + Number(totals.found) + "\n";
    text += "to correct: " + Number(totals.toCorrect) + "\n";
    text += "left for a later run: " + Number(totals.left) + "\n";
    text += "refused: " + Number(totals.refused) + "\n";
    text += "bytes in letters to correct: " + Number(totals.bytesToCorrect) + "\n";
    // Gives the message for the first refused letter's code, the one the next run would end with.
    if (totals.refused != 0)
        text += "the next run would end at the first refused letter with: " + RefusalMessage(totals.firstRefusal) +
                "\n";
    if (!openFilesVisible) text += "letters held open by other programs cannot be told on this system\n";
    else if (!openFilesComplete) text += "letters held open by other users' processes cannot be told without root\n";
    return text;
}

std::string JsonSummary(const CheckTotals& totals, int status, double seconds, std::int64_t time,
                        bool openFilesVisible, bool openFilesComplete) {
    // One object on a line of its own, marked with summary:true so that JSON Lines readers can
    // tell it from the letter objects.
    return "{\"summary\":true,\"letters\":" + Number(totals.found) + ",\"to_correct\":" + Number(totals.toCorrect) +
           ",\"left\":" + Number(totals.left) + ",\"refused\":" + Number(totals.refused) +
           ",\"bytes_to_correct\":" + Number(totals.bytesToCorrect) + ",\"status\":" + std::to_string(status) +
           ",\"duration_seconds\":" + Seconds(seconds) + ",\"time\":" + std::to_string(time) +
           ",\"open_files_seen\":\"" + OpenFilesSeen(openFilesVisible, openFilesComplete) + "\"}\n";
}

std::string Metrics(const CheckTotals& totals, int status, double seconds, std::int64_t time, bool spoolFound) {
    std::string text;
    // Each metric gets a HELP line, a TYPE line typed gauge, and one sample.
    auto metric = [&text](const char* name, const char* help, const std::string& value) {
        text += std::string("# HELP ") + name + " " + help + "\n";
        text += std::string("# TYPE ") + name + " gauge\n";
        text += std::string(name) + " " + value + "\n";
    };
    metric("qelm_spool_check_spool_found", "Whether qelm.INI and the spool it names were found (1) or not (0).",
           spoolFound ? "1" : "0");
    metric("qelm_spool_check_letters", "Letters found below the spool's Users folder.", Number(totals.found));
    metric("qelm_spool_check_letters_to_correct", "Letters that the next corrector run will rewrite.",
           Number(totals.toCorrect));
    metric("qelm_spool_check_letters_left", "Letters that the next run leaves for a later one.", Number(totals.left));
    metric("qelm_spool_check_letters_refused", "Letters that would end the next run with a failure.",
           Number(totals.refused));
    metric("qelm_spool_check_bytes_to_correct", "Bytes in the letters to correct.", Number(totals.bytesToCorrect));
    // The status as computed before the metrics file is written: 3 when the spool was not found.
    metric("qelm_spool_check_exit_status", "Exit status of the check: 0 all terminated, 1 to correct, 2 refused, 3 failed.",
           std::to_string(status));
    metric("qelm_spool_check_duration_seconds", "How long the check took.", Seconds(seconds));
    metric("qelm_spool_check_timestamp_seconds", "When the check ended, in seconds since the epoch.",
           std::to_string(time));
    return text;
}
