#include "spool/corrector.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/spool_file.h"
#include "run/counters.h"
#include "spool/letter.h"
#include "spool/lines.h"

namespace {

void WriteToReplacement(void* replacement, const char* data, std::size_t size) {
    platform::WriteReplacement(*static_cast<platform::Replacement*>(replacement), data, size);
}

void SkipInReplacement(void* replacement, std::uint64_t count) {
    platform::SkipReplacement(*static_cast<platform::Replacement*>(replacement), count);
}

// A corrected copy written in full whose sync is in flight, waiting to
// replace its letter. The letter stays open and locked meanwhile; the
// directory is one of the walk's, open until its entries are done.
struct Pending {
    const platform::Directory* directory;
    std::string name;
    platform::SpoolFile file;
    platform::Replacement replacement;
    std::uint64_t bytes;
    BeforeReplace beforeReplace;
    bool again;  // the second try of a letter left busy
};

// The window of corrections in flight, oldest first, and what it holds. At
// most kLettersInFlight copies (0: none, each letter is replaced before the
// walk goes on), kBytesInFlight bytes of them (one larger copy alone), and
// with each copy its letter's descriptor.
constexpr std::size_t kLettersInFlight = QELM_LETTERS_IN_FLIGHT;
// Fewer where the open-file limit is low: a letter and its copy hold
// descriptors, and the walk needs its own.
std::size_t LettersInFlight() {
    return std::min<std::size_t>(kLettersInFlight, platform::MaxOpenDirectories() / 8);
}
constexpr std::uint64_t kBytesInFlight = std::uint64_t{64} << 20;
std::deque<Pending> Window;
std::uint64_t BytesInFlight = 0;

// A letter left because it was busy, for one more try at the end of the
// walk: a directory of its own on the letter's folder, and its name.
struct LeftLetter {
    platform::Directory directory;
    std::string name;
};
std::vector<LeftLetter> LeftLetters;

void RememberLeftLetter(const platform::Directory& directory, const std::string& name) {
    // Each holds a directory open: only where descriptors are plenty (the
    // walk leaves them room, see ScanDirectory).
    if (LeftLetters.size() >= kLettersTriedAgain || !RoomForLeftLetters()) return;  // the next run's
    platform::Directory own = platform::OpenSubdirectory(directory, ".");
    if (own) LeftLetters.push_back(LeftLetter{std::move(own), name});
}

// Puts the copy in its letter's place and counts it. A letter that someone
// opened since the look before the copy is left, and tried once more at the
// end of the walk.
void Replace(const platform::Directory& directory, const std::string& name, platform::SpoolFile& file,
             platform::Replacement& replacement, BeforeReplace beforeReplace, bool again) {
    if (beforeReplace != nullptr) beforeReplace(directory, name);
    if (platform::CommitReplacement(replacement, file)) {
        ++FilesCorrected;
    } else if (!again && platform::SpoolFileBusy(file)) {
        // Its copy was made for nothing: a letter with other names may be
        // copied again on the second try.
        platform::ForgetCopyOfLetter(file);
        RememberLeftLetter(directory, name);
    }
}

// Replaces the letter of the oldest correction in flight once its copy is
// on disk, and counts it. On any failure every correction still in flight
// is dropped, its letter left as it was and its copy removed, and the
// failure passes on.
void FinishOldest() {
    Pending pending = std::move(Window.front());
    Window.pop_front();
    BytesInFlight -= pending.bytes;
    try {
        Replace(*pending.directory, pending.name, pending.file, pending.replacement, pending.beforeReplace,
                pending.again);
    } catch (...) {
        Window.clear();
        BytesInFlight = 0;
        throw;
    }
}

// Puts the written copy in flight, or in place at once without a window.
void Commit(const platform::Directory& directory, const std::string& name, platform::SpoolFile file,
            platform::Replacement replacement, std::uint64_t bytes, BeforeReplace beforeReplace, bool again) {
    if (LettersInFlight() == 0) {
        Replace(directory, name, file, replacement, beforeReplace, again);
        return;
    }
    platform::StartReplacementSync(replacement, file);
    while (!Window.empty() && (Window.size() >= LettersInFlight() || BytesInFlight + bytes > kBytesInFlight))
        FinishOldest();
    Window.push_back(Pending{&directory, name, std::move(file), std::move(replacement), bytes, beforeReplace, again});
    BytesInFlight += bytes;
}

// CorrectFile; `again` for the second try of a letter that was left busy.
void Correct(const platform::Directory& directory, const std::string& name, BeforeReplace beforeReplace, bool again);

}  // namespace

void CorrectFile(const platform::Directory& directory, const std::string& name) {
    CorrectFileWith(directory, name, nullptr);
}

void CorrectFileWith(const platform::Directory& directory, const std::string& name, BeforeReplace beforeReplace) {
    Correct(directory, name, beforeReplace, false);
    FinishCorrections();
}

void StartCorrection(const platform::Directory& directory, const std::string& name) {
    Correct(directory, name, nullptr, false);
}

void StartCorrectionWith(const platform::Directory& directory, const std::string& name, BeforeReplace beforeReplace) {
    Correct(directory, name, beforeReplace, false);
}

void FinishCorrections() {
    while (!Window.empty()) FinishOldest();
}

// A letter, its copy and the copy's pin each hold a descriptor; so does a
// replaced letter until its close.
std::size_t DescriptorsInFlight() { return 3 * LettersInFlight() + platform::DescriptorsClosingAfterCommit(); }

bool RoomForLeftLetters() {
    const std::size_t open = platform::MaxOpenDirectories();
    return open > DescriptorsInFlight() && open - DescriptorsInFlight() >= kRoomForLeftLetters;
}

void CorrectLeftLetters() {
    std::vector<LeftLetter> letters = std::move(LeftLetters);
    LeftLetters.clear();
    // Their directories are the letters' own, open until their corrections
    // in flight are made: also when one of them fails, as in the walk.
    try {
        for (const LeftLetter& letter : letters) Correct(letter.directory, letter.name, nullptr, true);
        FinishCorrections();
    } catch (...) {
        try {
            FinishCorrections();
        } catch (...) {
        }
        throw;
    }
    // Their renames made durable, as the walk does for each directory.
    for (const LeftLetter& letter : letters) platform::SyncDirectory(letter.directory);
}

namespace {

void Correct(const platform::Directory& directory, const std::string& name, BeforeReplace beforeReplace, bool again) {
    if (!again) ++FilesFound;
    platform::SpoolFile file = platform::OpenSpoolFile(directory, name);
    if (!file) {
        // A link, pipe, socket or device is left alone, and so is a letter
        // gone or locked by another run; one leased right now (another run
        // at its rename) gets one more try at the end.
        if (!again && platform::SpoolFileBusy(file)) RememberLeftLetter(directory, name);
        return;
    }

    // First pass: judge the file, as large as it was when opened.
    const FirstPass pass = ReadFirstPass(file);
    if (IsTerminated(pass.scan)) return;

    // Second pass: write the corrected copy beside the file, then put it in
    // the file's place unless the file changed meanwhile.
    platform::CheckWritable(directory, name, file);
    // Another corrector run is replacing this letter right now (both would
    // pass the check before the rename), or others hold it open or run it:
    // it is left at once, before any copy is made, and tried once more at
    // the end of the walk.
    if (!platform::LockSpoolFile(file)) {
        if (!again && platform::SpoolFileBusy(file)) RememberLeftLetter(directory, name);
        return;
    }
    if (!CopyFits(directory, file, pass)) RaiseInOutError(kCodeDiskFull);

    platform::Replacement replacement = platform::CreateReplacement(directory, name, file);
    const LineSink sink{&WriteToReplacement, &replacement, &SkipInReplacement};
    LineRewrite rewrite = StartRewrite(pass.scan);
    WriteCorrected(file, pass, rewrite, sink);

    Commit(directory, name, std::move(file), std::move(replacement), pass.data, beforeReplace, again);
}

}  // namespace
