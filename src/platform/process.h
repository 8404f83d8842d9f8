// The process: start-up, the system's language, the standard streams, what
// the failure report needs to know about code addresses, and the exit.
//
// process_posix.cpp and process_win32.cpp each implement all of it; the
// build compiles exactly one of the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Makes the process fit for an unattended run: standard handles that are
// closed are noted (and, on POSIX, their numbers taken so that no spool file
// can land on them), broken pipes and over-large files become write errors
// instead of signals, and the open-file limit is raised as far as allowed.
// Also records what the failure report needs, so that reporting allocates
// nothing. Called once, first thing.
void StartUp();

// The system's default language identifier (0x0419 is Russian, Russia).
std::uint16_t DefaultLanguageId();

// Converts text from code page 1251 to the console's code page. The result
// may differ in length from the input (a UTF-8 console needs two bytes per
// Cyrillic letter); where no conversion is possible the text comes back as
// it was.
std::string ConvertAnsiToOem(std::string_view text);

enum class OutputKind { Unusable, Console, FileOrPipe };

// What standard output is. Unusable when there is no standard output handle.
OutputKind OpenStandardOutput();

// Writes all bytes to standard output. Returns 0 or the result code of the
// failed write; a short write counts as a failure. The bytes are in the
// console's OEM code page; where standard output is a Windows console they
// are given to it as characters, so that they read right whatever code page
// the console shows (65001 included); a file or pipe gets the bytes.
int WriteStandardOutput(const char* data, std::size_t size);

// Writes to standard error without buffering; the result is not examined.
// Windows: the text is in the ANSI code page; a console gets its
// characters, a file or pipe its bytes in the OEM code page.
void WriteStandardError(const char* data, std::size_t size);

// True when a debugger is attached and a failure should be left to it.
bool DebuggerTakesFailure();

// Where a code address lies: the file name of its module (no directory) in
// a caller's buffer, and its offset from the module's load address. Needs
// no heap memory.
void DescribeCodeAddress(const void* address, char* module_name, std::size_t capacity,
                         std::uintptr_t& offset);

// Ends the process with the exit status. Never returns.
[[noreturn]] void ExitProcess(int status);

}  // namespace platform
