// The one report that every failure ends in.
//
// Nothing in the program catches a failure except the entry point, which
// hands it here: standard output is flushed, the report goes to standard
// error, and the run ends with exit status 1.
#pragma once

// The message that the report gives for a result code: the fixed wording of
// the well-known codes, "I/O error %d" for every other. Writes into `buffer`
// (at least 32 bytes) and returns it.
const char* InOutErrorMessage(int code, char* buffer, unsigned capacity);

// Writes the failure report for a failure of `kind` with `message`, raised
// at `location`, to standard error, after flushing standard output. Returns
// the exit status (1), or 0 after leaving the failure to a debugger. Uses no
// heap memory.
int ReportFailure(const char* kind, const char* message, const void* location);
