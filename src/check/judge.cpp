#include "check/judge.h"

#include "platform/error.h"
#include "platform/spool_file.h"
#include "spool/letter.h"
#include "spool/lines.h"

platform::OpenFiles OthersOpenFiles;
bool OthersOpenFilesLooked = false;

namespace {

// Counts what a rewrite would write, writing nothing.
void CountBytes(void* total, const char*, std::size_t size) { *static_cast<std::uint64_t*>(total) += size; }
void CountZeros(void* total, std::uint64_t count) { *static_cast<std::uint64_t*>(total) += count; }

Verdict LeftFor(platform::NameKind kind, Verdict verdict) {
    verdict.outcome = Outcome::Left;
    switch (kind) {
        case platform::NameKind::Link: verdict.reasons |= kLink; break;
        case platform::NameKind::Fifo: verdict.reasons |= kFifo; break;
        case platform::NameKind::Device: verdict.reasons |= kDevice; break;
        case platform::NameKind::Socket: verdict.reasons |= kSocket; break;
        default: verdict.reasons |= kChanged; break;
    }
    return verdict;
}

bool SameLetter(const platform::LetterStatus& a, const platform::LetterStatus& b) {
    return a.kind == b.kind && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified == b.modified && a.changed == b.changed;
}

// Why a letter that is not terminated is not, from the line engine's scan.
std::uint32_t WhyNotTerminated(const LineScan& scan) {
    if (scan.lines == 0) return kNoLines;
    if (!scan.fullStopSeen) return kNoTerminator;
    // The last full-stop line is the last line, or the one before a last
    // empty line: the block is there but for an empty line.
    if (scan.last[2] == LineKind::FullStop) return kIncompleteBlock;
    if (scan.lines >= 2 && scan.last[1] == LineKind::FullStop && scan.last[2] == LineKind::Empty)
        return kIncompleteBlock;
    return kTextAfterFullStop;
}

}  // namespace

Verdict JudgeLetter(const platform::Directory& directory, const std::string& name) {
    Verdict verdict;
    // A terminated letter costs what it costs the corrector: the open and
    // the first pass. Only where others hold leases is the name looked at
    // first, since opening a leased letter would break the lease.
    if (!OthersOpenFiles.leased.empty()) {
        const platform::LetterStatus first = platform::InspectLetter(directory, name);
        if (first.kind != platform::NameKind::File) return LeftFor(first.kind, verdict);
        if (OthersOpenFiles.leased.contains({first.device, first.inode})) {
            verdict.size = first.size;
            verdict.outcome = Outcome::Left;
            verdict.reasons |= kLeased;
            return verdict;
        }
    }
    try {
        platform::SpoolFile file = platform::OpenSpoolFileToLook(directory, name);
        if (!file) {
            const platform::LetterStatus now = platform::InspectLetter(directory, name);
            verdict.size = now.size;
            if (now.kind != platform::NameKind::File) return LeftFor(now.kind, verdict);
            verdict.outcome = Outcome::Left;  // the open was refused for a lease
            verdict.reasons |= kLeased;
            return verdict;
        }
        const FirstPass pass = ReadFirstPass(file);
        if (IsTerminated(pass.scan)) {
            // Its size: all it held when opened, unless a 0x1A ended the input.
            verdict.size = pass.scan.ended ? platform::InspectLetter(directory, name).size : pass.scan.offset;
            return verdict;
        }

        // The letter as its name shows it now; without a 0x1A the first
        // pass took every byte the letter had when it was opened.
        const platform::LetterStatus before = platform::InspectLetter(directory, name);
        verdict.size = before.size;
        const platform::OpenFiles::Key key{before.device, before.inode};
        verdict.reasons |= WhyNotTerminated(pass.scan);
        if (pass.scan.ended) {
            verdict.reasons |= kCtrlZ;
            verdict.ctrlZ = pass.scan.offset;
        }
        const std::uint64_t cut = CutPoint(pass.scan);
        verdict.afterFullStop = pass.scan.offset - cut;
        const bool changedSinceRead =
            before.kind != platform::NameKind::File || (!pass.scan.ended && pass.scan.offset != before.size);

        // In the order in which the run meets them: the refusals end it.
        if (!changedSinceRead && (before.readOnly || before.unchangeable)) {
            verdict.outcome = Outcome::Refused;
            verdict.reasons |= kNotWritable;
            verdict.code = kCodeAccessDenied;
            return verdict;
        }
        if (OthersOpenFiles.locked.contains(key)) {
            verdict.outcome = Outcome::Left;
            verdict.reasons |= kLocked;
            return verdict;
        }
        if (!CopyFits(directory, file, pass)) {
            verdict.outcome = Outcome::Refused;
            verdict.reasons |= kNoRoom;
            verdict.code = kCodeDiskFull;
            return verdict;
        }

        // The rewrite itself, into a count: what it changes and how large
        // the corrected letter is.
        LineRewrite rewrite = StartRewrite(pass.scan);
        const LineSink sink{&CountBytes, &verdict.correctedSize, &CountZeros};
        WriteCorrected(file, pass, rewrite, sink);
        verdict.lfBreaks = rewrite.lineFeedsAlone;
        verdict.loneCrs = rewrite.loneCrs;
        if (rewrite.lineFeedsAlone != 0) verdict.reasons |= kLfBreaks;
        if (rewrite.loneCrs != 0) verdict.reasons |= rewrite.lineBreaks == 0 ? kCrBreaks : kLoneCr;

        // What the replacement would find: a letter changed since it was
        // read, or one that others hold open, is left for a later run.
        const platform::LetterStatus after = platform::InspectLetter(directory, name);
        if (changedSinceRead || !SameLetter(before, after)) {
            if (after.kind != platform::NameKind::File) return LeftFor(after.kind, verdict);
            verdict.outcome = Outcome::Left;
            verdict.reasons |= kChanged;
            return verdict;
        }
        // Looked at once, when a letter first needs it: a spool of
        // terminated letters is checked as fast as the corrector walks it.
        if (!OthersOpenFilesLooked) {
            platform::LookAtOpenFiles(OthersOpenFiles);
            OthersOpenFilesLooked = true;
        }
        if (OthersOpenFiles.open.contains(key)) {
            verdict.outcome = Outcome::Left;
            verdict.reasons |= kHeldOpen;
            return verdict;
        }
        verdict.outcome = Outcome::Correct;
        return verdict;
    } catch (const EInOutError& failure) {
        // Removed since the listing: the next run's listing will not have it.
        if (platform::InspectLetter(directory, name).kind == platform::NameKind::Gone) {
            verdict.outcome = Outcome::Left;
            verdict.reasons |= kChanged;
            return verdict;
        }
        verdict.outcome = Outcome::Refused;
        verdict.code = failure.code();
        return verdict;
    }
}
