// The line engine over bytes in memory, fed in blocks of several sizes so
// that every rule is also met across a block boundary.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "line_cases.h"
#include "spool/lines.h"

namespace {

// Used as a block size, this feeds the whole input in one call: min(kWhole, size - at) is the rest
// of the input, and at + kWhole from 0 is kWhole, which ends the loop.
constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();

// Feeds the input in order, in blocks of at most `block` bytes, and then calls FinishScan once all
// bytes are in, so the scan sees the end of the input.
LineScan Scan(const std::string& input, std::size_t block) {
    LineScan scan;
    for (std::size_t at = 0; at < input.size(); at += block)
        ScanLines(scan, input.data() + at, std::min(block, input.size() - at));
    FinishScan(scan);
    return scan;
}

// A LineSink callback that appends each piece of rewritten output to the std::string that `output`
// points to.
void Append(void* output, const char* data, std::size_t size) {
    static_cast<std::string*>(output)->append(data, size);
}

// Builds a rewrite from a finished scan and feeds it the same input in the same blocks. Feeding
// stops early if RewriteLines returns false, but FinishRewrite still runs.
std::string Rewrite(const LineScan& scan, const std::string& input, std::size_t block) {
    std::string output;
    const LineSink sink{&Append, &output};
    LineRewrite rewrite = StartRewrite(scan);
    for (std::size_t at = 0; at < input.size(); at += block)
        if (!RewriteLines(rewrite, input.data() + at, std::min(block, input.size() - at), sink)) break;
    FinishRewrite(rewrite, sink);
    return output;
}

TEST(LinesTest, EveryRuleAtEveryBlockSize) {
    for (const LineCase& c : LineCases()) {
        for (const std::size_t block : {std::size_t{1}, std::size_t{7}, kWhole}) {
            SCOPED_TRACE(c.name + ", blocks of " + (block == kWhole ? "the whole file" : std::to_string(block)));
            const LineScan scan = Scan(c.input, block);
            // A case that expects no output must scan as terminated, and a case with output must
            // not.
            ASSERT_EQ(IsTerminated(scan), !c.output.has_value());
            // A terminated input is left as it is, so there is nothing to rewrite.
            if (!c.output) continue;
            const std::string output = Rewrite(scan, c.input, block);
            EXPECT_TRUE(SameBytes(output, *c.output));
            // What a rewrite leaves is terminated: the next run leaves it alone.
            EXPECT_TRUE(IsTerminated(Scan(output, block)));
        }
    }
}

// Feeds `input` with every run of 0x00 bytes given as a hole (ScanZeros,
// RewriteZeros) and every other byte as data, in blocks of at most `block`.
template <typename Data, typename Zeros>
void FeedWithHoles(const std::string& input, std::size_t block, Data data, Zeros zeros) {
    // A run of zeros is always handed over whole, whatever `block` is. Only data runs are cut to
    // `block` bytes. For example, "A\0\0B" with block 7 gives data "A", then zeros(2), then data
    // "B".
    for (std::size_t at = 0; at < input.size();) {
        std::size_t end = at;
        if (input[at] == '\0') {
            while (end < input.size() && input[end] == '\0') ++end;
            // Stops feeding as soon as a callback returns false, the same way the break in Rewrite
            // does.
            if (!zeros(end - at)) return;
        } else {
            while (end < input.size() && input[end] != '\0' && end - at < block) ++end;
            if (!data(input.data() + at, end - at)) return;
        }
        at = end;
    }
}

// The hole callback for the sink: it writes `count` zero bytes, so the output holds the same bytes
// a plain rewrite would give.
void AppendZeros(void* output, std::uint64_t count) { static_cast<std::string*>(output)->append(count, '\0'); }

TEST(LinesTest, RunsOfZerosGivenAsHolesReadLikeTheirBytes) {
    // Every rule, and zeros where they meet line breaks, full stops, lone
    // CRs and 0x1A: a hole is ordinary line bytes.
    std::vector<std::string> inputs;
    for (const LineCase& c : LineCases()) inputs.push_back(c.input);
    // Each extra input puts this run of zeros next to a line break, a full stop, a lone CR or
    // 0x1A.
    const std::string z(5000, '\0');
    for (const std::string& extra : {z, "A\r" + z + "\n", z + ".\r\n", "." + z + "\r\n\r\n.\r\n\r\n",
                                     "Text\r\n\r\n.\r\n\r\n" + z, "A\r\n" + z + "\r\n.\r\n\r\n",
                                     "\x1A" + z, "A\x1A" + z + "B\n", "\r" + z + "\r\n" + z})
        inputs.push_back(extra);
    for (const std::string& input : inputs) {
        for (const std::size_t block : {std::size_t{1}, std::size_t{7}, kWhole}) {
            SCOPED_TRACE(Visible(input.substr(0, 80)) + ", blocks of " + std::to_string(block));
            // The reference result is a scan of the same bytes fed as data, with no holes.
            const LineScan expected = Scan(input, kWhole);
            LineScan scan;
            FeedWithHoles(
                input, block, [&](const char* data, std::size_t size) { return ScanLines(scan, data, size), true; },
                [&](std::uint64_t count) { return ScanZeros(scan, count), true; });
            FinishScan(scan);
            ASSERT_EQ(IsTerminated(scan), IsTerminated(expected));
            // Feeding holes must not move the point where the rewrite stops.
            ASSERT_EQ(CutPoint(scan), CutPoint(expected));
            if (IsTerminated(scan)) continue;
            std::string output;
            const LineSink sink{&Append, &output, &AppendZeros};
            LineRewrite rewrite = StartRewrite(scan);
            FeedWithHoles(
                input, block, [&](const char* data, std::size_t size) { return RewriteLines(rewrite, data, size, sink); },
                [&](std::uint64_t count) { return RewriteZeros(rewrite, count, sink); });
            FinishRewrite(rewrite, sink);
            // The output built from holes must match, byte for byte, a plain rewrite of the whole
            // input.
            EXPECT_TRUE(SameBytes(output, Rewrite(expected, input, kWhole)));
        }
    }
}

// What a rewrite says it changes, counted straight from the bytes before the
// cut: LFs without a CR before them, and CRs that no LF follows.
TEST(LinesTest, RewriteCountsTheLineBreaksItChanges) {
    std::vector<std::string> inputs;
    for (const LineCase& c : LineCases()) inputs.push_back(c.input);
    for (const char* extra : {"A\r\r\nB\rC\n\r", "\r\n\r\r\n\n\r", "A\rB\r.\r\r", "x\r"})
        inputs.push_back(extra);
    for (const std::string& input : inputs) {
        const LineScan whole = Scan(input, kWhole);
        if (IsTerminated(whole)) continue;
        // Only the bytes before the cut are counted.
        const std::string before = input.substr(0, CutPoint(whole));
        std::uint64_t lineFeeds = 0, alone = 0, lone = 0;
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (before[i] == '\n') {
                ++lineFeeds;
                // Counts an LF with no CR before it. In "A\nB" this gives 1, but the LF in
                // "A\r\nB" is not counted.
                if (i == 0 || before[i - 1] != '\r') ++alone;
            }
            // A CR at the last index before the cut counts as lone even if an LF comes after the
            // cut. For example, "x\r" counts 1.
            if (before[i] == '\r' && (i + 1 == before.size() || before[i + 1] != '\n')) ++lone;
        }
        // Blocks of 2 also split CR-LF pairs between calls at some offsets.
        for (const std::size_t block : {std::size_t{1}, std::size_t{2}, std::size_t{7}, kWhole}) {
            SCOPED_TRACE(Visible(input.substr(0, 80)) + ", blocks of " + std::to_string(block));
            std::string output;
            const LineSink sink{&Append, &output};
            LineRewrite rewrite = StartRewrite(whole);
            for (std::size_t at = 0; at < input.size(); at += block)
                if (!RewriteLines(rewrite, input.data() + at, std::min(block, input.size() - at), sink)) break;
            // The counters are read after RewriteLines alone, without calling FinishRewrite.
            // lineBreaks must equal every LF before the cut.
            EXPECT_EQ(rewrite.lineBreaks, lineFeeds);
            EXPECT_EQ(rewrite.lineFeedsAlone, alone);
            EXPECT_EQ(rewrite.loneCrs, lone);
        }
    }
}

}  // namespace
