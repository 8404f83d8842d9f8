/*
 * Defines the two run counters declared in the header, each starting at zero.
 */
#include "run/counters.h"

// A letter tried a second time after being left busy is not counted again.
std::int32_t FilesFound = 0;
std::int32_t FilesCorrected = 0;
