// The configuration on POSIX systems: qelm.INI in a directory fixed when the
// program is built, read with the syntax of ini_syntax.h.
#include "platform/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/ini_syntax.h"
#include "platform/posix_common.h"

// The directory of qelm.INI, fixed when the program is built.
extern const char* const kConfigurationDirectory;

namespace platform {

std::string ConfigurationDirectory() { return kConfigurationDirectory; }


namespace {

// The presence test of the INI file: an entry of that name exists and is no
// directory. A link counts as the entry it is, so a dangling link is present
// (as a file link is on Windows) and a link to a directory is not.
bool IsIniEntry(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    if (S_ISLNK(status.st_mode)) return ::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode);
    return !S_ISDIR(status.st_mode);
}

// The most that is read of the INI file: 64 MiB, far more than any real
// configuration holds. A larger file is read as its first 64 MiB.
constexpr std::size_t kIniReadLimit = std::size_t{64} << 20;

}  // namespace

std::string FindIniFile(const std::string& directory, std::string_view name) {
    const std::string exact = directory + "/" + std::string(name);
    if (IsIniEntry(exact)) return exact;

    // Windows finds the file whatever the letter case of its name. Of several
    // such names the smallest in byte order is taken, so that the choice does
    // not depend on the listing order.
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return "";
    std::string best;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view candidate = entry->d_name;
        if (!SameName(candidate, name)) continue;
        if (!best.empty() && candidate >= best) continue;
        if (IsIniEntry(directory + "/" + std::string(candidate))) best = candidate;
    }
    ::closedir(listing);
    return best.empty() ? "" : directory + "/" + best;
}

std::string ReadIniString(const std::string& path, std::string_view section, std::string_view key) {
    // A file that cannot be opened or read gives the default, as the profile
    // functions do; only a regular file is read, so a FIFO or device of that
    // name neither blocks the run nor is touched.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return "";
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return "";

    std::string content;
    content.reserve(std::min(static_cast<std::size_t>(status.st_size), kIniReadLimit));
    char buffer[65536];
    while (content.size() < kIniReadLimit) {
        const ssize_t got = ::read(fd.get(), buffer, std::min(sizeof buffer, kIniReadLimit - content.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return "";
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return ParseIniString(content, section, key);
}

bool IsDirectory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace platform
