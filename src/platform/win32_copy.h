// What the corrected copy of a letter takes over from the letter on
// Windows, besides its bytes. Internal to src/platform.
#pragma once

#include "platform/win32_common.h"

namespace platform {

// Gives `copy` what `letter` carries besides its main stream: its owner,
// group and access control list (as they stand, inherited entries and
// protection included, never merged again with the folder's), the
// attributes that a copy keeps, its creation time and its alternate data
// streams. Needs READ_CONTROL and FILE_READ_ATTRIBUTES on `letter`, and
// WRITE_DAC, WRITE_OWNER, FILE_WRITE_ATTRIBUTES and FILE_WRITE_DATA on
// `copy`. What the file system does not keep (no security, no streams) is
// skipped; a letter whose owner the copy cannot be given raises the failure,
// since the copy would take the letter away from its owner.
void CopyLetterProperties(HANDLE letter, HANDLE copy);

}  // namespace platform
