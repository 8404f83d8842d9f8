// The walk of the spool tree.
#pragma once

#include <string>

#include "platform/directory.h"

// Hands every regular file below `dir` to CorrectFile, depth first in the
// platform's listing order: a subdirectory is walked where its parent's
// listing meets it. Names beginning with "." are skipped, links and special
// files are left alone, and a directory that cannot be opened or listed is
// left out without a message. Failures of CorrectFile pass out unchanged and
// end the walk.
void ScanDirectory(const std::string& dir);

// What the walk does with each file it meets.
using VisitFile = void (*)(const platform::Directory& directory, const std::string& name);

// How the walk may treat the tree. A walk that only looks (readOnly) removes
// no stale temporary and syncs no directory: it changes nothing on disk.
struct WalkOptions {
    bool readOnly = false;
};

// ScanDirectory with `visit` in place of CorrectFile: the same walk, for
// tests that record what it hands on and for the read-only check.
void ScanDirectoryWith(const std::string& dir, VisitFile visit, WalkOptions options = {});
