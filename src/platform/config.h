// The server's configuration on disk: where qelm.INI lives, finding it,
// reading one value from it, and testing the spool directory it names.
//
// config_posix.cpp and config_win32.cpp each implement all of it.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The directory that holds qelm.INI (no trailing separator).
std::string ConfigurationDirectory();

// The path of the INI file named `name` in `directory`, when an entry of that
// name exists there and is no directory; an empty string otherwise. On POSIX
// a name that differs only in letter case is found too, the exact name
// winning.
std::string FindIniFile(const std::string& directory, std::string_view name);

// Reads `key` of `section` from the INI file at `path`, with "" as the
// default. Returns the whole value, however long; the caller decides what a
// value too long for it means.
std::string ReadIniString(const std::string& path, std::string_view section, std::string_view key);

// True when `path` (links followed) is an existing directory.
bool IsDirectory(const std::string& path);

}  // namespace platform
