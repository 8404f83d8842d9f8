// Differential fuzzing of the line engine: the streaming engine, fed in
// blocks of a size taken from the input, must give exactly what a literal
// reading of the rules gives on the whole file at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "spool/lines.h"

namespace {

// The rules, read literally: the input ends at the first 0x1A; LF ends a
// line; every CR is dropped; bytes after the last LF are one more line when
// there are any. Returns the corrected file, or nothing when terminated.
bool Model(std::string_view file, std::string& corrected) {
    file = file.substr(0, file.find('\x1A'));
    std::vector<std::string> lines;
    std::string line;
    std::size_t rawBytes = 0;
    for (char c : file) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
            rawBytes = 0;
            continue;
        }
        ++rawBytes;
        if (c != '\r') line += c;
    }
    if (rawBytes != 0) lines.push_back(line);

    const std::size_t n = lines.size();
    if (n >= 3 && lines[n - 3].empty() && lines[n - 2] == "." && lines[n - 1].empty()) return false;
    std::size_t cut = n;
    for (std::size_t i = n; i-- > 0;) {
        if (lines[i] == ".") {
            cut = i;
            break;
        }
    }
    corrected.clear();
    for (std::size_t i = 0; i < cut; ++i) corrected += lines[i] + "\r\n";
    corrected += "\r\n\r\n.\r\n\r\n";
    return true;
}

void Append(void* context, const char* data, std::size_t size) {
    static_cast<std::string*>(context)->append(data, size);
}

void AppendZeros(void* context, std::uint64_t count) { static_cast<std::string*>(context)->append(count, '\0'); }

// Hands `file` to `data` in blocks of at most `block` bytes; with `holes`,
// every run of 0x00 goes to `zeros` by its length instead, as a hole of a
// sparse file does. Stops when either returns false.
template <typename Data, typename Zeros>
void Feed(std::string_view file, std::size_t block, bool holes, Data data, Zeros zeros) {
    for (std::size_t at = 0; at < file.size();) {
        std::size_t end = at;
        if (holes && file[at] == '\0') {
            while (end < file.size() && file[end] == '\0') ++end;
            if (!zeros(end - at)) return;
        } else {
            while (end < file.size() && end - at < block && !(holes && file[end] == '\0')) ++end;
            if (!data(file.data() + at, end - at)) return;
        }
        at = end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the block size and whether runs of 0x00 come
    // as holes; the rest is the file.
    const std::size_t block = 1 + data[0] % 64;
    const bool holes = (data[0] & 0x80) != 0;
    const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);

    LineScan scan;
    Feed(
        file, block, holes, [&](const char* p, std::size_t n) { return ScanLines(scan, p, n), true; },
        [&](std::uint64_t n) { return ScanZeros(scan, n), true; });
    FinishScan(scan);

    std::string expected;
    const bool needsRewrite = Model(file, expected);
    if (IsTerminated(scan) == needsRewrite) __builtin_trap();
    if (!needsRewrite) return 0;

    std::string actual;
    const LineSink sink{Append, &actual, AppendZeros};
    LineRewrite rewrite = StartRewrite(scan);
    Feed(
        file, block, holes, [&](const char* p, std::size_t n) { return RewriteLines(rewrite, p, n, sink); },
        [&](std::uint64_t n) { return RewriteZeros(rewrite, n, sink); });
    FinishRewrite(rewrite, sink);
    if (actual != expected) __builtin_trap();
    return 0;
}
