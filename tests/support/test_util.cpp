/*
 * Provides GoogleTest helpers for file-based tests: a temporary directory removed on success and
 * kept on failure, file reading and writing that report errors through ADD_FAILURE, a printable
 * form of raw bytes, and page cache control and inspection. It also installs a seccomp filter that
 * fails one system call with a chosen errno, watches a directory for opens through inotify, and
 * binds Unix sockets. The functions are independent; OpenWatch must exist before the opens it
 * should report.
 */
#include "test_util.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

ScopedTempDir::ScopedTempDir() {
    std::string pattern = (fs::temp_directory_path() / "qelm-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
    // On a failed test the directory is left in place and its path printed, so its contents can be
    // inspected.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info != nullptr && info->result()->Failed()) {
        std::fprintf(stderr, "kept test directory: %s\n", path_.c_str());
        return;
    }
    std::error_code ignored;
    // Tests may leave read-only directories behind; open them up first.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

std::string ScopedTempDir::operator/(std::string_view relative) const {
    return path_ + "/" + std::string(relative);
}

// Reports a failure and returns an empty string when the file cannot be opened, so the test
// continues.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return "";
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, std::string_view content) {
    const fs::path parent = fs::path(path).parent_path();
    // Missing parent directories are created first; a bare file name has an empty parent and skips
    // this.
    if (!parent.empty()) fs::create_directories(parent);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

void MakeDirs(const std::string& path) { fs::create_directories(path); }

// Carriage return becomes <CR>, line feed becomes <LF> followed by a real newline, and other
// control or non-ASCII bytes become two hex digits, as 0x00 gives <00>.
std::string Visible(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\r') out += "<CR>";
        else if (c == '\n') out += "<LF>\n";
        else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<%02X>", c);
            out += hex;
        } else out += static_cast<char>(c);
    }
    return out;
}

void EvictFromCache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    // Dirty pages cannot be dropped, so the file is flushed before the advice; length 0 means up
    // to the end of the file.
    EXPECT_EQ(::fsync(fd), 0) << path;
    EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0) << path;
    ::close(fd);
}

// Returns -1 when the file cannot be opened, mapped or queried, and 0 for an empty file, which
// cannot be mapped.
long CachedPages(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || status.st_size == 0) {
        if (fd >= 0) ::close(fd);
        return fd < 0 ? -1 : 0;
    }
    const std::size_t bytes = static_cast<std::size_t>(status.st_size);
    void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return -1;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // One mincore byte per page, rounded up: 10000 bytes with 4096-byte pages gives 3 entries; the
    // low bit of each marks a resident page.
    std::vector<unsigned char> resident((bytes + page - 1) / page);
    long cached = -1;
    if (::mincore(map, bytes, resident.data()) == 0) {
        cached = 0;
        for (const unsigned char r : resident) cached += r & 1;
    }
    ::munmap(map, bytes);
    return cached;
}

// Installs a filter on the calling thread that makes system call `number` fail with `error`; it
// cannot be removed, and on other architectures it returns false without installing anything.
bool FailSystemCall(long number, int error) {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
    constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#else
    constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#endif
    // System calls from another architecture are allowed unchanged; only a matching number gets
    // SECCOMP_RET_ERRNO, its error masked to the data bits.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // The no-new-privileges flag lets a process without CAP_SYS_ADMIN install a seccomp filter.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
#else
    (void)number;
    (void)error;
    return false;
#endif
}

// The descriptor is non-blocking so Opened can drain pending events and return instead of waiting.
OpenWatch::OpenWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_OPEN), 0) << dir;
}

OpenWatch::~OpenWatch() { ::close(fd_); }

std::vector<std::string> OpenWatch::Opened() {
    std::vector<std::string> names;
    // Each event is a header followed by len bytes of name, so the offset advances by both; events
    // with no name concern the watched directory itself and are skipped.
    alignas(inotify_event) char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        // With a non-blocking descriptor, an empty queue ends the read loop with -1.
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && (event->mask & IN_OPEN)) names.emplace_back(event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return names;
}

int BindSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path exactly as long as the array is
    // refused.
    if (path.size() >= sizeof address.sun_path) {
        ADD_FAILURE() << "too long for a socket: " << path;
        return -1;
    }
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot bind a socket at " << path << ": " << std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    // The caller owns the bound but not yet listening descriptor; -1 means a failure was already
    // reported.
    return fd;
}
