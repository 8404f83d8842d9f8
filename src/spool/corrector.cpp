#include "spool/corrector.h"

#include <cstdint>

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

}  // namespace

void CorrectFile(const platform::Directory& directory, const std::string& name) {
    CorrectFileWith(directory, name, nullptr);
}

void CorrectFileWith(const platform::Directory& directory, const std::string& name, BeforeReplace beforeReplace) {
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

    if (beforeReplace != nullptr) beforeReplace(directory, name);
    if (platform::CommitReplacement(replacement, file)) ++FilesCorrected;
}
