// The two readings of an open letter that CorrectFile makes and the
// read-only check repeats: the first judges it, the second hands on its
// corrected bytes. Both use one read buffer, kept for the run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/directory.h"
#include "platform/spool_file.h"
#include "spool/lines.h"

// What the first reading of a letter found: how its lines end, and what its
// corrected copy needs.
struct FirstPass {
    LineScan scan;
    std::uint64_t data = 0;    // bytes read, holes left out
    std::uint64_t pieces = 1;  // runs of data between holes
    std::size_t filled = 0;    // bytes of the letter in the read buffer
    bool whole = true;         // the buffer holds all that was read
};

// Reads the open letter as large as it was when opened, up to the 0x1A that
// ends its input, into the run's read buffer, and judges it: IsTerminated
// of the result's scan tells whether it is left as it is.
FirstPass ReadFirstPass(platform::SpoolFile& file);

// True when the corrected copy of the letter that `pass` read fits in what
// ordinary users may still write where `directory` lies.
bool CopyFits(const platform::Directory& directory, platform::SpoolFile& file, const FirstPass& pass);

// Hands the corrected bytes of the letter that `pass` read to `sink`
// through `rewrite` (from StartRewrite), taking them from the read buffer
// or reading the letter again, and ends with the terminator block.
void WriteCorrected(platform::SpoolFile& file, const FirstPass& pass, LineRewrite& rewrite, const LineSink& sink);
