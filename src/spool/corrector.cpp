#include "spool/corrector.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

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

// A letter left because it was busy, for one more try at the end of the
// walk: a directory of its own on the letter's folder, and its name.
struct LeftLetter {
    platform::Directory directory;
    std::string name;
};
std::vector<LeftLetter> LeftLetters;

void RememberLeftLetter(const platform::Directory& directory, const std::string& name) {
    // Each holds a directory open: only where descriptors are plenty (the
    // walk leaves them room, see ScanDirectory).
    if (LeftLetters.size() >= kLettersTriedAgain || platform::MaxOpenDirectories() < kRoomForLeftLetters)
        return;  // the next run's
    platform::Directory own = platform::OpenSubdirectory(directory, ".");
    if (own) LeftLetters.push_back(LeftLetter{std::move(own), name});
}

// CorrectFile; `again` for the second try of a letter that was left busy.
void Correct(const platform::Directory& directory, const std::string& name, BeforeReplace beforeReplace, bool again);

}  // namespace

void CorrectFile(const platform::Directory& directory, const std::string& name) {
    CorrectFileWith(directory, name, nullptr);
}

void CorrectFileWith(const platform::Directory& directory, const std::string& name, BeforeReplace beforeReplace) {
    Correct(directory, name, beforeReplace, false);
}

void CorrectLeftLetters() {
    std::vector<LeftLetter> letters = std::move(LeftLetters);
    LeftLetters.clear();
    for (const LeftLetter& letter : letters) Correct(letter.directory, letter.name, nullptr, true);
}

namespace {

void Correct(const platform::Directory& directory, const std::string& name, BeforeReplace beforeReplace, bool again) {
    if (!again) ++FilesFound;
    platform::SpoolFile file = platform::OpenSpoolFile(directory, name);
    if (!file) {
        // A link, pipe, socket or device is left alone, and so is a letter
        // gone or locked by another run; one leased right now (another run
        // at its rename) gets one more try at the end.
        if (!again && platform::SpoolFileBusy(file)) RememberLeftLetter(directory, name);
        return;
    }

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
    // Another corrector run is replacing this letter right now (both would
    // pass the check before the rename), or others hold it open or run it:
    // it is left at once, before any copy is made, and tried once more at
    // the end of the walk.
    if (!platform::LockSpoolFile(file)) {
        if (!again && platform::SpoolFileBusy(file)) RememberLeftLetter(directory, name);
        return;
    }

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

    if (beforeReplace != nullptr) beforeReplace(directory, name);
    if (platform::CommitReplacement(replacement, file)) {
        ++FilesCorrected;
    } else if (!again && platform::SpoolFileBusy(file)) {
        // Opened by someone since the look before the copy.
        RememberLeftLetter(directory, name);
    }
}

}  // namespace
