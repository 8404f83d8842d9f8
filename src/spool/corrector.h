// The correction of one spool file.
#pragma once

#include <string>

#include "platform/directory.h"

// Makes the file `name` in `directory` end with the terminator block: a
// terminated file is left untouched, any other regular file is replaced by
// its corrected bytes. Counts the file in FilesFound and, when replaced, in
// FilesCorrected. Failures are raised as EInOutError.
void CorrectFile(const platform::Directory& directory, const std::string& name);

// Called after the corrected copy of a file is written and before it
// replaces the file.
using BeforeReplace = void (*)(const platform::Directory& directory, const std::string& name);

// CorrectFile with `beforeReplace` (may be null) called in the gap between
// the copy and the replacement: tests change the file there.
void CorrectFileWith(const platform::Directory& directory, const std::string& name, BeforeReplace beforeReplace);

