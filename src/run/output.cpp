#include "run/output.h"

#include <cstring>

#include "platform/error.h"
#include "platform/process.h"

int IoResult = 0;

__attribute__((noinline)) void IoCheck() {
    if (IoResult != 0) {
        const int code = IoResult;
        IoResult = 0;
        throw EInOutError(code, __builtin_return_address(0));
    }
}

namespace {

constexpr std::size_t kBufferSize = 128;

struct StandardOutput {
    bool open = false;
    bool console = false;
    char buffer[kBufferSize];
    std::size_t used = 0;
};

StandardOutput Out;

// Writes the buffer out; a failed write makes its code the result code and
// the buffered bytes are lost.
void WriteOutBuffer() {
    if (Out.used == 0) return;
    const int code = platform::WriteStandardOutput(Out.buffer, Out.used);
    Out.used = 0;
    if (code != 0) IoResult = code;
}

// Appends bytes to standard output, opening it first if need be. Returns
// false when the rest of the write is to be dropped.
bool Send(const char* data, std::size_t size) {
    if (!Out.open) {
        const platform::OutputKind kind = platform::OpenStandardOutput();
        if (kind == platform::OutputKind::Unusable) {
            IoResult = kCodeFileNotOpen;
            return false;
        }
        Out.open = true;
        Out.console = kind == platform::OutputKind::Console;
    }
    while (size != 0) {
        const std::size_t room = kBufferSize - Out.used;
        const std::size_t piece = size < room ? size : room;
        std::memcpy(Out.buffer + Out.used, data, piece);
        Out.used += piece;
        data += piece;
        size -= piece;
        if (Out.used == kBufferSize) {
            WriteOutBuffer();
            if (IoResult != 0) return false;
        }
    }
    return true;
}

}  // namespace

void WriteOutput(const char* data, std::size_t size) { Send(data, size); }

void EndOutputLine() {
    if (Send("\r\n", 2) && Out.console) WriteOutBuffer();
}

void FlushStandardOutput() {
    if (Out.open) WriteOutBuffer();
}

void ResetStandardOutput() {
    Out = StandardOutput{};
}
