// Report files and the terminal on POSIX systems.
#include "platform/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix_common.h"

namespace platform {

void ReplaceFileWhole(const std::string& path, std::string_view content) {
    // Beside the file, so that the rename stays within its file system; the
    // name ends in ".tmp", which a textfile collector does not read.
    const std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
    Fd fd(::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
    if (!fd) RaiseErrno(errno);
    int error = 0;
    for (std::size_t at = 0; at < content.size() && error == 0;) {
        const ssize_t written = ::write(fd.get(), content.data() + at, content.size() - at);
        if (written > 0) at += static_cast<std::size_t>(written);
        else if (written < 0 && errno != EINTR) error = errno;
        else if (written == 0) error = EIO;
    }
    if (error == 0 && ::fchmod(fd.get(), 0644) != 0) error = errno;
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    if (error == 0 && ::close(fd.Release()) != 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        RaiseErrno(error);
    }
}

bool StandardErrorIsTerminal() { return ::isatty(2) == 1; }

}  // namespace platform
