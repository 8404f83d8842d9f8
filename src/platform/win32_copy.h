// What the corrected copy of a letter takes over from the letter on
// Windows, besides its bytes. Internal to src/platform.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Whole blocks of 0x00, aligned in the file, that the copy leaves as holes:
// where the file system reports no allocated ranges (Wine's never does), a
// sparse letter is still read as the holes it holds, so that its copy and
// the room it needs count its data alone.
inline constexpr std::size_t kZeroBlock = 4096;

// How many of `size` bytes read at file offset `offset` form the first
// piece: the bytes up to the first whole block of zeros (`zeros` false), or,
// where the bytes begin with such blocks, all of those blocks (`zeros`
// true, a hole).
std::size_t FirstPiece(std::uint64_t offset, const char* data, std::size_t size, bool& zeros);

// Writes `size` bytes at the file pointer of `file`, which stands at file
// offset `offset`, leaving whole blocks of zeros unwritten where `holes` is
// true (the file is sparse, or its file system leaves any gap unallocated).
// Returns 0 or the result code of the failed call.
int WriteLeavingHoles(HANDLE file, std::uint64_t offset, const char* data, std::size_t size, bool holes);

}  // namespace platform
