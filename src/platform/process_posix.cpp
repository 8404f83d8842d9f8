// The process on POSIX systems (Linux with glibc): start-up, language,
// standard streams and the report's code addresses.
#include "platform/process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix_common.h"

namespace platform {

namespace {

bool StandardOutputMissing = false;
char ModuleName[256] = "qelm-spool-corrector";
std::uintptr_t ModuleBase = 0;

// Copies a zero-terminated text into a buffer, cutting what does not fit.
void CopyText(char* buffer, std::size_t capacity, const char* text) {
    std::size_t n = 0;
    for (; text[n] != '\0' && n + 1 < capacity; ++n) buffer[n] = text[n];
    buffer[n] = '\0';
}

// The locale name that decides the language: LC_ALL, else LC_MESSAGES, else
// LANG, the first that is set and not empty.
std::string LocaleName() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return "";
}

}  // namespace

// ---------------------------------------------------------------- start-up

void StartUp() {
    // Standard handles that are closed are noted and then taken by /dev/null,
    // so that no spool file or listing can ever be opened on descriptor 1 or
    // 2 and receive the program's output.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        if (fd == 1) StandardOutputMissing = true;
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }

    // A reader that goes away or a file-size limit must end in a report and
    // exit status 1, not in death by a signal.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);

    // The walk keeps one descriptor per level of the tree.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    // What the failure report needs is looked up now, while memory is there.
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) {
        path[length] = '\0';
        const char* slash = std::strrchr(path, '/');
        const char* name = slash != nullptr ? slash + 1 : path;
        CopyText(ModuleName, sizeof ModuleName, name);
    }
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&StartUp), &info) != 0)
        ModuleBase = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
}

// --------------------------------------------------------------- language

std::uint16_t DefaultLanguageId() {
    // ru_RU with any codeset or modifier is Russian (Russia); everything else,
    // ru_UA included, is not.
    const std::string name = LocaleName();
    const std::size_t end = name.find_first_of(".@");
    const std::string base = name.substr(0, end);
    return base == "ru_RU" ? 0x0419 : 0x0409;
}

std::string ConvertAnsiToOem(std::string_view text) {
    // The console's code page is the codeset of the locale; ru_RU without one
    // is ISO-8859-5, as glibc defines it.
    const std::string name = LocaleName();
    std::string codeset = "ISO-8859-5";
    const std::size_t dot = name.find('.');
    if (dot != std::string::npos) codeset = name.substr(dot + 1, name.find('@', dot) - dot - 1);

    iconv_t converter = ::iconv_open(codeset.c_str(), "CP1251");
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::string(text);
    std::string input(text);
    std::string output(text.size() * 4 + 16, '\0');
    char* in = input.data();
    std::size_t inLeft = input.size();
    char* out = output.data();
    std::size_t outLeft = output.size();
    const std::size_t result = ::iconv(converter, &in, &inLeft, &out, &outLeft);
    ::iconv_close(converter);
    if (result == static_cast<std::size_t>(-1)) return std::string(text);
    output.resize(output.size() - outLeft);
    return output;
}

// -------------------------------------------------------- standard streams

OutputKind OpenStandardOutput() {
    if (StandardOutputMissing) return OutputKind::Unusable;
    return ::isatty(1) ? OutputKind::Console : OutputKind::FileOrPipe;
}

int WriteStandardOutput(const char* data, std::size_t size) {
    while (size != 0) {
        const ssize_t written = ::write(1, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return MapErrno(errno);
        }
        if (written == 0) return MapErrno(EIO);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

void WriteStandardError(const char* data, std::size_t size) {
    while (size != 0) {
        const ssize_t written = ::write(2, data, size);
        if (written <= 0) {
            if (written < 0 && errno == EINTR) continue;
            return;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

bool DebuggerTakesFailure() { return false; }

void DescribeCodeAddress(const void* address, char* module_name, std::size_t capacity,
                         std::uintptr_t& offset) {
    CopyText(module_name, capacity, ModuleName);
    offset = reinterpret_cast<std::uintptr_t>(address) - ModuleBase;
}

void ExitProcess(int status) { std::exit(status); }

}  // namespace platform
