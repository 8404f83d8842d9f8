#include "spool/corrector.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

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
};

// The window of corrections in flight, oldest first, and what it holds. At
// most kLettersInFlight copies (0: none, each letter is replaced before the
// walk goes on), kBytesInFlight bytes of them (one larger copy alone), and
// with each copy its letter's descriptor.
constexpr std::size_t kLettersInFlight = QELM_LETTERS_IN_FLIGHT;
// Fewer where the open-file limit is low: a letter and its copy each hold a
// descriptor, and the walk needs its own.
std::size_t LettersInFlight() {
    return std::min<std::size_t>(kLettersInFlight, platform::MaxOpenDirectories() / 8);
}
constexpr std::uint64_t kBytesInFlight = std::uint64_t{64} << 20;
std::deque<Pending> Window;
std::uint64_t BytesInFlight = 0;

// Replaces the letter of the oldest correction in flight once its copy is
// on disk, and counts it. On any failure every correction still in flight
// is dropped, its letter left as it was and its copy removed, and the
// failure passes on.
void FinishOldest() {
    Pending pending = std::move(Window.front());
    Window.pop_front();
    BytesInFlight -= pending.bytes;
    try {
        if (pending.beforeReplace != nullptr) pending.beforeReplace(*pending.directory, pending.name);
        if (platform::CommitReplacement(pending.replacement, pending.file)) ++FilesCorrected;
    } catch (...) {
        Window.clear();
        BytesInFlight = 0;
        throw;
    }
}

// Puts the written copy in flight, or in place at once without a window.
void Commit(const platform::Directory& directory, const std::string& name, platform::SpoolFile file,
            platform::Replacement replacement, std::uint64_t bytes, BeforeReplace beforeReplace) {
    if (LettersInFlight() == 0) {
        if (beforeReplace != nullptr) beforeReplace(directory, name);
        if (platform::CommitReplacement(replacement, file)) ++FilesCorrected;
        return;
    }
    platform::StartReplacementSync(replacement, file);
    while (!Window.empty() && (Window.size() >= LettersInFlight() || BytesInFlight + bytes > kBytesInFlight))
        FinishOldest();
    Window.push_back(Pending{&directory, name, std::move(file), std::move(replacement), bytes, beforeReplace});
    BytesInFlight += bytes;
}

}  // namespace

void CorrectFile(const platform::Directory& directory, const std::string& name) {
    CorrectFileWith(directory, name, nullptr);
}

void CorrectFileWith(const platform::Directory& directory, const std::string& name, BeforeReplace beforeReplace) {
    StartCorrectionWith(directory, name, beforeReplace);
    FinishCorrections();
}

void StartCorrection(const platform::Directory& directory, const std::string& name) {
    StartCorrectionWith(directory, name, nullptr);
}

void FinishCorrections() {
    while (!Window.empty()) FinishOldest();
}

std::size_t DescriptorsInFlight() { return 2 * LettersInFlight(); }

void StartCorrectionWith(const platform::Directory& directory, const std::string& name, BeforeReplace beforeReplace) {
    ++FilesFound;
    platform::SpoolFile file = platform::OpenSpoolFile(directory, name);
    if (!file) return;  // a link, pipe, socket or device is left alone

    // First pass: judge the file, as large as it was when opened.
    const FirstPass pass = ReadFirstPass(file);
    if (IsTerminated(pass.scan)) return;

    // Second pass: write the corrected copy beside the file, then put it in
    // the file's place unless the file changed meanwhile.
    platform::CheckWritable(directory, name, file);
    // Another corrector run is replacing this letter right now; both would
    // pass the check before the rename. The letter is that run's.
    if (!platform::LockSpoolFile(file)) return;
    if (!CopyFits(directory, file, pass)) RaiseInOutError(kCodeDiskFull);

    platform::Replacement replacement = platform::CreateReplacement(directory, name, file);
    const LineSink sink{&WriteToReplacement, &replacement, &SkipInReplacement};
    LineRewrite rewrite = StartRewrite(pass.scan);
    WriteCorrected(file, pass, rewrite, sink);

    Commit(directory, name, std::move(file), std::move(replacement), pass.data, beforeReplace);
}
