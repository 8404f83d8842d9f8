// The correction of one spool file.
#pragma once

#include <cstddef>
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

// CorrectFile as the walk calls it: the file is found, read, judged and its
// corrected copy written, but the replacement may still be pending when it
// returns, its copy's sync in flight, while the walk goes on. Pending
// replacements are made in the order of the calls, each once its copy is on
// disk, and counted then; `directory` must stay open until they are done.
// A failure of one drops those after it (their files stay as they were,
// their copies are removed) and passes on.
void StartCorrection(const platform::Directory& directory, const std::string& name);
void StartCorrectionWith(const platform::Directory& directory, const std::string& name, BeforeReplace beforeReplace);

// Makes every pending replacement, in order; failures as above.
void FinishCorrections();

// The most descriptors that pending replacements hold at once, with those of
// replaced letters still being closed.
std::size_t DescriptorsInFlight();

// How many of the letters that CorrectFile left because they were busy
// (held open or leased by others, running, taken by another corrector run)
// one run remembers for a second try.
inline constexpr std::size_t kLettersTriedAgain = 64;
// They are remembered only where the walk may hold this many directories
// open besides the descriptors in flight (RoomForLeftLetters); it then
// leaves kLettersTriedAgain of them to the letters.
inline constexpr std::size_t kRoomForLeftLetters = 16 * kLettersTriedAgain;
bool RoomForLeftLetters();

// Tries once more, without waiting, each letter that CorrectFile left
// because it was busy, up to kLettersTriedAgain of them, and forgets them:
// one pass at the end of the walk. They are not counted in FilesFound again;
// FilesCorrected counts those replaced now. Failures are raised as in
// CorrectFile.
void CorrectLeftLetters();
