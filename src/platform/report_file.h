// Files and streams that a report goes to: a file replaced whole in one
// step, and whether standard error is a terminal.
//
// report_file_posix.cpp and report_file_win32.cpp each implement all of it.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Writes `content` to a new file beside `path`, flushes it to disk, makes
// it readable by everyone and renames it to `path`, so that a reader finds
// the old file or the new one, never a part. Raises the failure of any
// step; the new file is removed then.
void ReplaceFileWhole(const std::string& path, std::string_view content);

// True when standard error is a terminal (a console on Windows).
bool StandardErrorIsTerminal();

}  // namespace platform
