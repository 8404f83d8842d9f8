// The line engine: how the bytes of a spool file are cut into lines and how
// a corrected file is written back.
//
// A file is cut into lines at LF. The input ends at the first 0x1A, wherever
// it stands. A line's content is its bytes between two LFs with every CR
// dropped: a CR before the LF belongs to the line break, a lone CR vanishes.
// The bytes after the last LF form one more line when there is at least one
// of them, even if all are CRs. Every other byte passes unchanged.
//
// Both passes stream: they take the file in blocks of any size, down to a
// single byte, hold no line list and allocate nothing, so memory does not
// grow with the file. No I/O happens here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// What a line holds once its CRs are dropped: nothing, the single byte ".",
// or anything else.
enum class LineKind : std::uint8_t { Empty, FullStop, Other };

// The four lines that end every rewritten file: two empty lines, a full-stop
// line and an empty line.
inline constexpr std::string_view kTerminatorBlock = "\r\n\r\n.\r\n\r\n";

// The first pass: what the rest of the file needs to be judged and cut.
struct LineScan {
    std::uint64_t offset = 0;           // input bytes taken so far
    std::uint64_t lineStart = 0;        // where the line in progress starts
    std::uint64_t lastFullStop = 0;     // where the last full-stop line starts
    bool fullStopSeen = false;
    bool ended = false;                 // the 0x1A that ends the input was met
    LineKind current = LineKind::Empty; // the line in progress, so far
    std::uint8_t lines = 0;             // lines completed, counted up to 3
    LineKind last[3] = {};              // the last three lines, latest at [2]
};

// Takes the next block of the file. Once the input has ended, further
// blocks are ignored.
void ScanLines(LineScan& scan, const char* data, std::size_t size);

// Takes the next `count` bytes of the file when all of them are 0x00, as in
// a hole of a sparse file, without their being in memory: like any byte but
// LF, CR and 0x1A, they belong to the line in progress.
void ScanZeros(LineScan& scan, std::uint64_t count);

// Ends the input: completes the last line when it holds any byte.
void FinishScan(LineScan& scan);

// True when the scanned file holds at least three lines and its last three
// are an empty line, a full-stop line and an empty line: the file is
// terminated and is left as it is. Valid after FinishScan.
bool IsTerminated(const LineScan& scan);

// The offset at which a rewrite stops: the start of the last full-stop line,
// or the end of the input when there is none. Valid after FinishScan.
std::uint64_t CutPoint(const LineScan& scan);

// Where rewritten bytes go. A run of 0x00 bytes that the input held as a
// hole goes to `zeros`, so that the output may keep it as a hole too; with
// no `zeros`, the bytes are written.
struct LineSink {
    void (*write)(void* context, const char* data, std::size_t size);
    void* context;
    void (*zeros)(void* context, std::uint64_t count) = nullptr;
};

// The second pass: rewrites the input before the cut point, each line
// ended by CR LF, and then the terminator block.
// What it changes on the way is counted: line breaks that were LF alone
// and become CR LF, and CRs that end no line and are dropped.
struct LineRewrite {
    std::uint64_t offset = 0;    // input bytes taken so far
    std::uint64_t cut = 0;       // where the rewrite stops
    bool lineOpen = false;       // the line in progress holds raw bytes
    bool crAtEnd = false;        // the last block ended in a CR of the open line
    std::uint64_t lineBreaks = 0;      // LFs taken, each a line break
    std::uint64_t lineFeedsAlone = 0;  // of those, LFs without a CR before them
    std::uint64_t loneCrs = 0;         // CRs dropped: before no LF
};

// A rewrite of the file that `scan` has read.
LineRewrite StartRewrite(const LineScan& scan);

// Takes the next block of the file, from its first byte on, and writes the
// corrected bytes it yields. Returns false once the cut point is reached;
// bytes beyond it are ignored.
bool RewriteLines(LineRewrite& rewrite, const char* data, std::size_t size, const LineSink& sink);

// Takes the next `count` bytes of the file when all of them are 0x00 (see
// ScanZeros) and writes them, as far as they come before the cut point.
// Returns false once the cut point is reached.
bool RewriteZeros(LineRewrite& rewrite, std::uint64_t count, const LineSink& sink);

// Ends the last line when it is still open and writes the terminator block.
void FinishRewrite(LineRewrite& rewrite, const LineSink& sink);
