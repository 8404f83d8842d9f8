#include "spool/corrector.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "platform/error.h"
#include "platform/spool_file.h"
#include "run/counters.h"
#include "spool/lines.h"

namespace {

// The read buffer, allocated at the first file and kept for the run. A file
// that fits in it whole is read once, even when it must be rewritten.
constexpr std::size_t kReadBufferSize = 1 << 20;
std::unique_ptr<char[]> ReadBuffer;

void WriteToReplacement(void* replacement, const char* data, std::size_t size) {
    platform::WriteReplacement(*static_cast<platform::Replacement*>(replacement), data, size);
}

void SkipInReplacement(void* replacement, std::uint64_t count) {
    platform::SkipReplacement(*static_cast<platform::Replacement*>(replacement), count);
}

// What the rewrite adds besides one CR for each LF: CR LF after an open last
// line, and the terminator block.
constexpr std::uint64_t kAddedAtEnd = 2 + kTerminatorBlock.size();
// A run of data between holes may take one block of the copy more than it
// takes of the letter, where it begins in the middle of a block; no file
// system here has blocks larger than this.
constexpr std::uint64_t kLargestBlock = std::uint64_t{1} << 16;

// The LF bytes of the file before `cut`.
std::uint64_t CountLineFeeds(platform::SpoolFile& file, char* buffer, std::size_t size, std::uint64_t cut) {
    std::uint64_t count = 0;
    std::uint64_t offset = 0;
    platform::RewindSpoolFile(file);
    while (offset < cut) {
        const platform::SpoolPiece piece = platform::ReadSpoolFile(file, buffer, size);
        if (piece.size == 0) break;
        if (!piece.hole) {
            const std::uint64_t taken = std::min(piece.size, cut - offset);
            count += static_cast<std::uint64_t>(std::count(buffer, buffer + taken, '\n'));
        }
        offset += piece.size;
    }
    return count;
}

// A corrected copy written in full whose sync is in flight, waiting to
// replace its letter. The letter stays open and locked meanwhile; the
// directory is one of the walk's, open until its entries are done.
struct Pending {
    const platform::Directory* directory;
    std::string name;
    platform::SpoolFile file;
    platform::Replacement replacement;
    std::uint64_t bytes;
    BeforeReplace beforeReplace;
};

// The window of corrections in flight, oldest first, and what it holds. At
// most kLettersInFlight copies (0: none, each letter is replaced before the
// walk goes on), kBytesInFlight bytes of them (one larger copy alone), and
// with each copy its letter's descriptor.
constexpr std::size_t kLettersInFlight = QELM_LETTERS_IN_FLIGHT;
// Fewer where the open-file limit is low: a letter and its copy each hold a
// descriptor, and the walk needs its own.
std::size_t LettersInFlight() {
    return std::min<std::size_t>(kLettersInFlight, platform::MaxOpenDirectories() / 8);
}
constexpr std::uint64_t kBytesInFlight = std::uint64_t{64} << 20;
std::deque<Pending> Window;
std::uint64_t BytesInFlight = 0;

// Replaces the letter of the oldest correction in flight once its copy is
// on disk, and counts it. On any failure every correction still in flight
// is dropped, its letter left as it was and its copy removed, and the
// failure passes on.
void FinishOldest() {
    Pending pending = std::move(Window.front());
    Window.pop_front();
    BytesInFlight -= pending.bytes;
    try {
        if (pending.beforeReplace != nullptr) pending.beforeReplace(*pending.directory, pending.name);
        if (platform::CommitReplacement(pending.replacement, pending.file)) ++FilesCorrected;
    } catch (...) {
        Window.clear();
        BytesInFlight = 0;
        throw;
    }
}

// Puts the written copy in flight, or in place at once without a window.
void Commit(const platform::Directory& directory, const std::string& name, platform::SpoolFile file,
            platform::Replacement replacement, std::uint64_t bytes, BeforeReplace beforeReplace) {
    if (LettersInFlight() == 0) {
        if (beforeReplace != nullptr) beforeReplace(directory, name);
        if (platform::CommitReplacement(replacement, file)) ++FilesCorrected;
        return;
    }
    platform::StartReplacementSync(replacement, file);
    while (!Window.empty() && (Window.size() >= LettersInFlight() || BytesInFlight + bytes > kBytesInFlight))
        FinishOldest();
    Window.push_back(Pending{&directory, name, std::move(file), std::move(replacement), bytes, beforeReplace});
    BytesInFlight += bytes;
}

}  // namespace

void CorrectFile(const platform::Directory& directory, const std::string& name) {
    CorrectFileWith(directory, name, nullptr);
}

void CorrectFileWith(const platform::Directory& directory, const std::string& name, BeforeReplace beforeReplace) {
    StartCorrectionWith(directory, name, beforeReplace);
    FinishCorrections();
}

void StartCorrection(const platform::Directory& directory, const std::string& name) {
    StartCorrectionWith(directory, name, nullptr);
}

void FinishCorrections() {
    while (!Window.empty()) FinishOldest();
}

std::size_t DescriptorsInFlight() { return 2 * LettersInFlight(); }

void StartCorrectionWith(const platform::Directory& directory, const std::string& name, BeforeReplace beforeReplace) {
    ++FilesFound;
    platform::SpoolFile file = platform::OpenSpoolFile(directory, name);
    if (!file) return;  // a link, pipe, socket or device is left alone

    if (!ReadBuffer) ReadBuffer = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
    char* const buffer = ReadBuffer.get();

    // First pass: judge the file, as large as it was when opened. The buffer
    // is filled from its start and only begun again when full, so that a
    // small file stays in it whole. Holes are taken as the zeros they read
    // as, without reading them.
    LineScan scan;
    std::size_t filled = 0;
    bool whole = true;
    std::uint64_t data = 0;   // bytes read, holes left out
    std::uint64_t pieces = 1; // runs of data between holes
    while (!scan.ended) {
        if (filled == kReadBufferSize) {
            filled = 0;
            whole = false;
        }
        const platform::SpoolPiece piece = platform::ReadSpoolFile(file, buffer + filled, kReadBufferSize - filled);
        if (piece.size == 0) break;
        if (piece.hole) {
            ScanZeros(scan, piece.size);
            whole = false;
            ++pieces;
            continue;
        }
        ScanLines(scan, buffer + filled, static_cast<std::size_t>(piece.size));
        filled += static_cast<std::size_t>(piece.size);
        data += piece.size;
    }
    FinishScan(scan);
    if (IsTerminated(scan)) return;

    // Second pass: write the corrected copy beside the file, then put it in
    // the file's place unless the file changed meanwhile.
    platform::CheckWritable(directory, name, file);
    // Another corrector run is replacing this letter right now; both would
    // pass the check before the rename. The letter is that run's.
    if (!platform::LockSpoolFile(file)) return;

    // The copy must fit in what ordinary users may still use: the run never
    // takes root's reserve, which the server and the system need. It holds
    // at most the data read plus one CR for each LF; the LFs are counted
    // only when the room is too small for the data twice over.
    const std::uint64_t room = platform::RoomForCopy(directory);
    // Each run of data fills whole blocks of the letter (holes are whole
    // blocks), so what the runs add is never more than the data itself.
    const std::uint64_t least = data + kAddedAtEnd + std::min(pieces * kLargestBlock, data + kLargestBlock);
    if (room < least) RaiseInOutError(kCodeDiskFull);
    if (room - least < data) {
        const std::uint64_t cut = CutPoint(scan);
        const std::uint64_t lineFeeds =
            whole ? static_cast<std::uint64_t>(std::count(buffer, buffer + std::min<std::uint64_t>(filled, cut), '\n'))
                  : CountLineFeeds(file, buffer, kReadBufferSize, cut);
        if (room - least < lineFeeds) RaiseInOutError(kCodeDiskFull);
    }

    platform::Replacement replacement = platform::CreateReplacement(directory, name, file);
    const LineSink sink{&WriteToReplacement, &replacement, &SkipInReplacement};
    LineRewrite rewrite = StartRewrite(scan);
    if (whole) {
        RewriteLines(rewrite, buffer, filled, sink);
    } else {
        platform::RewindSpoolFile(file);
        while (rewrite.offset < rewrite.cut) {
            const platform::SpoolPiece piece = platform::ReadSpoolFile(file, buffer, kReadBufferSize);
            if (piece.size == 0) break;  // shrunk meanwhile: the commit will see it
            if (piece.hole) {
                RewriteZeros(rewrite, piece.size, sink);
            } else {
                RewriteLines(rewrite, buffer, static_cast<std::size_t>(piece.size), sink);
            }
        }
    }
    FinishRewrite(rewrite, sink);

    Commit(directory, name, std::move(file), std::move(replacement), data + kAddedAtEnd, beforeReplace);
}
