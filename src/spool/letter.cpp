#include "spool/letter.h"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace {

// The read buffer, allocated at the first file and kept for the run. A file
// that fits in it whole is read once, even when it must be rewritten.
constexpr std::size_t kReadBufferSize = 1 << 20;
std::unique_ptr<char[]> ReadBuffer;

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

}  // namespace

FirstPass ReadFirstPass(platform::SpoolFile& file) {
    if (!ReadBuffer) ReadBuffer = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
    char* const buffer = ReadBuffer.get();

    // The buffer is filled from its start and only begun again when full,
    // so that a small file stays in it whole. Holes are taken as the zeros
    // they read as, without reading them.
    FirstPass pass;
    while (!pass.scan.ended) {
        if (pass.filled == kReadBufferSize) {
            pass.filled = 0;
            pass.whole = false;
        }
        const platform::SpoolPiece piece =
            platform::ReadSpoolFile(file, buffer + pass.filled, kReadBufferSize - pass.filled);
        if (piece.size == 0) break;
        if (piece.hole) {
            ScanZeros(pass.scan, piece.size);
            pass.whole = false;
            ++pass.pieces;
            continue;
        }
        ScanLines(pass.scan, buffer + pass.filled, static_cast<std::size_t>(piece.size));
        pass.filled += static_cast<std::size_t>(piece.size);
        pass.data += piece.size;
    }
    FinishScan(pass.scan);
    return pass;
}

bool CopyFits(const platform::Directory& directory, platform::SpoolFile& file, const FirstPass& pass) {
    // The copy must fit in what ordinary users may still use: the run never
    // takes root's reserve, which the server and the system need. It holds
    // at most the data read plus one CR for each LF; the LFs are counted
    // only when the room is too small for the data twice over.
    const std::uint64_t data = pass.data;
    const std::uint64_t room = platform::RoomForCopy(directory);
    // Each run of data fills whole blocks of the letter (holes are whole
    // blocks), so what the runs add is never more than the data itself.
    const std::uint64_t least = data + kAddedAtEnd + std::min(pass.pieces * kLargestBlock, data + kLargestBlock);
    if (room < least) return false;
    if (room - least < data) {
        char* const buffer = ReadBuffer.get();
        const std::uint64_t cut = CutPoint(pass.scan);
        const std::uint64_t lineFeeds =
            pass.whole
                ? static_cast<std::uint64_t>(std::count(buffer, buffer + std::min<std::uint64_t>(pass.filled, cut), '\n'))
                : CountLineFeeds(file, buffer, kReadBufferSize, cut);
        if (room - least < lineFeeds) return false;
    }
    return true;
}

void WriteCorrected(platform::SpoolFile& file, const FirstPass& pass, LineRewrite& rewrite, const LineSink& sink) {
    char* const buffer = ReadBuffer.get();
    if (pass.whole) {
        RewriteLines(rewrite, buffer, pass.filled, sink);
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
}

