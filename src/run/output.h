// Standard output as the console texts reach it, and the I/O check.
//
// Standard output is opened at the first write and buffered in 128 bytes; on
// a console every line is written out at once, to a file or pipe in blocks.
// A failed write leaves its result code in IoResult, and the I/O check that
// follows every text-file operation turns it into an input/output failure.
#pragma once

#include <cstddef>

// The pending result code of the buffered standard output: set by a failed
// write, taken by IoCheck.
extern int IoResult;

// The I/O check: when IoResult is not 0, takes it (IoResult returns to 0)
// and raises the input/output failure.
void IoCheck();

// Appends bytes to standard output. A failure is left in IoResult.
void WriteOutput(const char* data, std::size_t size);

// Ends a line: CR LF, written out at once on a console. A failure is left in
// IoResult.
void EndOutputLine();

// Writes out what standard output holds in its buffer. A failure is left in
// IoResult.
void FlushStandardOutput();

// Forgets standard output's state, as at the start of a run (for tests).
void ResetStandardOutput();
