// The run counters: owned by the run sequence, which sets them to 0 and
// reads them once for the summary; moved only by CorrectFile.
#pragma once

#include <cstdint>

// Files handed to CorrectFile during the run, and files it rewrote.
extern std::int32_t FilesFound;
extern std::int32_t FilesCorrected;
