/*
 * Starts the tested program as a child process with a chosen standard output, resource limits,
 * seccomp filters and optionally another user, then gathers its output, exit status and peak
 * memory. RunProgram builds argv and envp before fork. The child redirects descriptors, carries
 * out the mount plan that PlanExposure made (Expose), sets limits and filters, drops to the user
 * and execs. The parent reads both pipes through Collect under a deadline and reaps the child with
 * wait4. WhyCannotRunAs repeats the same plan-and-drop steps in a probe child that only checks
 * access, and turns its exit code into a reason.
 */
#include "e2e/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <utility>

#include "run/version.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// Reads both pipes until they close or the deadline passes.
void Collect(int outFd, int errFd, std::string& out, std::string& err, int timeoutSeconds, pid_t child) {
    // The deadline is fixed once, so each poll waits only for the time still left; a program that
    // keeps writing cannot stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    // A slot whose fd is -1 is ignored by poll; with Stdout::ClosedPipe or a file, outFd is
    // already -1, so only standard error is watched.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // On expiry the child is killed and the loop left; open ends are closed below, and the
        // caller's wait4 reaps the killed child.
        if (left.count() <= 0) {
            ::kill(child, SIGKILL);
            ADD_FAILURE() << "the program did not end within " << timeoutSeconds << " s";
            break;
        }
        // A failed poll, such as one interrupted by a signal, is simply retried; the deadline
        // check above bounds the retries.
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // revents may hold only POLLHUP or POLLERR; the read then returns 0 or -1, and either
            // closes that stream's slot.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    // After a timeout, one or both pipes may still be open here.
    for (auto& p : fds)
        if (p.fd >= 0) ::close(p.fd);
}

// What a systemd unit's RestrictSUIDSGID=yes does to changes of mode: a
// seccomp filter that fails chmod, fchmod, fchmodat and fchmodat2 with EPERM
// whenever the new mode has a set-id bit. x86-64 only; false elsewhere.
bool RestrictSetId() {
#if defined(__x86_64__)
    constexpr unsigned kSetId = S_ISUID | S_ISGID;
    constexpr unsigned kFchmodat2 = 452;  // not in every system's headers yet
    // Byte offset of the i-th 64-bit argument; a 32-bit load there reads its low half on
    // little-endian x86-64, e.g. arg(1) = offsetof(args) + 8.
    auto arg = [](int i) { return static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * i); };
    // Jump counts skip instructions after the jump. chmod (4) and fchmod (3) both land on the
    // arg(1) load; fchmodat (5) and kFchmodat2 (4) both land on the arg(2) load. A call from
    // another architecture's numbering is allowed at once.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_chmod, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmod, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmodat, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kFchmodat2, 4, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // chmod, fchmod: the mode is the second argument (its low half).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg(1)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kSetId, 3, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // fchmodat, fchmodat2: the third.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg(2)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kSetId, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    // PR_SET_NO_NEW_PRIVS lets a process without CAP_SYS_ADMIN install the filter. The filter is
    // inherited across execve, and RunProgram installs it after setuid.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
#else
    // RunProgram's child exits with 125 on false.
    return false;
#endif
}

// How a run as another user reaches the program and qelm.INI when they lie
// in a folder that only its owner may enter: in a mount namespace of the
// run's own, that folder is covered with an empty tmpfs and the program's
// directory and the INI directory are bound back into it, so nothing else
// of the folder shows and nothing on disk changes.
struct Exposure {
    // An empty failure together with empty covers means nothing needs to be done.
    std::string failure;               // why it cannot be done; empty when it can
    std::vector<std::string> covers;   // covered with an empty tmpfs
    std::vector<std::string> folders;  // made inside the covers, parents first
    std::vector<std::string> binds;    // real directories bound back to where they were
};

// "/", "/a", "/a/b" for "/a/b".
std::vector<std::string> WayTo(const std::string& path) {
    // relative_path drops the root, so the walk starts after "/". A trailing slash leaves an empty
    // last element, which the check below skips.
    std::vector<std::string> way = {"/"};
    fs::path at = "/";
    for (const fs::path& part : fs::path(path).lexically_normal().relative_path()) {
        if (part.empty()) continue;
        at /= part;
        way.push_back(at.string());
    }
    return way;
}

// The first directory on the way to `path`, itself included, that others
// may not enter; empty when there is none.
std::string FirstClosed(const std::string& path) {
    for (const std::string& step : WayTo(path)) {
        struct stat st {};
        // A failed stat counts as enterable, and only the others' execute bit is looked at.
        if (::stat(step.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) return step;
    }
    return {};
}

// Plans how `directories` become reachable for every user; plan.failure
// says why they cannot.
void PlanExposure(const std::vector<std::string>& directories, Exposure& plan) {
    std::vector<std::string> closed;
    for (const std::string& directory : directories)
        if (std::string first = FirstClosed(directory); !first.empty()) closed.push_back(first);
    if (closed.empty()) return;
    // Sorting puts each folder after the shorter paths it starts with, and the check below
    // compares only against the last cover kept.
    std::sort(closed.begin(), closed.end());
    auto inside = [](const std::string& path, const std::string& folder) {
        // The separator check keeps "/ab" from counting as inside "/a".
        return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
    };
    for (const std::string& folder : closed) {
        if (folder == "/") {
            // "/" cannot be covered, since a tmpfs there would hide everything.
            plan.failure = "others may not enter /";
            return;
        }
        if (plan.covers.empty() || !inside(folder, plan.covers.back())) plan.covers.push_back(folder);
    }
    for (const std::string& directory : directories) {
        const auto cover = std::find_if(plan.covers.begin(), plan.covers.end(),
                                        [&](const std::string& c) { return inside(directory, c); });
        // A directory under no cover is already reachable and needs no bind.
        if (cover == plan.covers.end()) continue;
        // For cover /root and directory /root/build/bin, this records /root/build and then
        // /root/build/bin, once each and parents first, as mount points to create inside the
        // tmpfs.
        for (const std::string& step : WayTo(directory))
            if (step.size() > cover->size() && inside(step, *cover) &&
                std::find(plan.folders.begin(), plan.folders.end(), step) == plan.folders.end())
                plan.folders.push_back(step);
        plan.binds.push_back(directory);
    }
}

// Carries out the plan in the child, before it gives up root; system calls
// only. The real directories are opened in the new namespace (a mount is
// bound only from there) before the tmpfs hides them. False when the
// namespace or a mount cannot be made.
bool Expose(const Exposure& plan) {
    if (plan.covers.empty()) return true;
    // Marking every mount private keeps the mounts below from propagating back into the parent's
    // namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // A fixed array keeps allocation out of this code, which runs in the child; NeededByOthers
    // supplies two directories.
    constexpr std::size_t kMostBinds = 4;
    int fds[kMostBinds];
    if (plan.binds.size() > kMostBinds) return false;
    // O_PATH handles are taken before the tmpfs covers the folder, because afterwards the paths
    // lead into the empty tmpfs.
    for (std::size_t i = 0; i < plan.binds.size(); ++i)
        if ((fds[i] = ::open(plan.binds[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0) return false;
    for (const std::string& cover : plan.covers)
        if (::mount("tmpfs", cover.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return false;
    for (const std::string& folder : plan.folders)
        if ((::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) || ::chmod(folder.c_str(), 0755) != 0) return false;
    for (std::size_t i = 0; i < plan.binds.size(); ++i) {
        char source[32];
        // /proc/self/fd/N still reaches the covered directory through the handle opened above; 32
        // bytes hold the prefix and any int.
        std::snprintf(source, sizeof source, "/proc/self/fd/%d", fds[i]);
        if (::mount(source, plan.binds[i].c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
        ::close(fds[i]);
    }
    return true;
}

// What a run as another user needs to reach.
std::vector<std::string> NeededByOthers() {
    return {fs::path(QELM_PROGRAM).parent_path().string(), IniDirectory()};
}

}  // namespace

RunResult RunProgram(const RunOptions& options) {
    RunResult result;
    // The -1 values let the File, Closed and DevFull kinds pass -1 to Collect and skip the close
    // below.
    int outPipe[2] = {-1, -1};
    int errPipe[2];
    if (::pipe(errPipe) != 0) ADD_FAILURE() << "pipe";
    std::string outFile;
    if (options.stdout_kind == Stdout::Pipe || options.stdout_kind == Stdout::ClosedPipe) {
        if (::pipe(outPipe) != 0) ADD_FAILURE() << "pipe";
    }
    // With the read end closed before fork, the program's writes to standard output meet a pipe
    // without a reader.
    if (options.stdout_kind == Stdout::ClosedPipe) {
        ::close(outPipe[0]);
        outPipe[0] = -1;
    }
    if (options.stdout_kind == Stdout::File) {
        // The file only reserves a unique name: the child reopens it with O_TRUNC, and the parent
        // reads it after the wait and removes it.
        char pattern[] = "/tmp/qelm-stdout-XXXXXX";
        const int fd = ::mkstemp(pattern);
        ::close(fd);
        outFile = pattern;
    }

    uid_t uid = 0;
    gid_t gid = 0;
    Exposure exposure;
    if (!options.user.empty()) {
        PlanExposure(NeededByOthers(), exposure);
        // Failures are recorded with ADD_FAILURE, but the run still goes ahead.
        if (!exposure.failure.empty()) ADD_FAILURE() << exposure.failure;
        const passwd* entry = ::getpwnam(options.user.c_str());
        if (entry == nullptr) ADD_FAILURE() << "no user " << options.user;
        else {
            uid = entry->pw_uid;
            gid = entry->pw_gid;
        }
    }

    // The char pointers point into args and env, which are built before fork and live until
    // execve.
    std::vector<std::string> args = {options.program.empty() ? std::string(QELM_PROGRAM) : options.program};
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = options.environment;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(errPipe[1], 2);
        switch (options.stdout_kind) {
            case Stdout::Pipe:
            case Stdout::ClosedPipe: ::dup2(outPipe[1], 1); break;
            case Stdout::File: {
                const int fd = ::open(outFile.c_str(), O_WRONLY | O_TRUNC);
                ::dup2(fd, 1);
                break;
            }
            case Stdout::DevFull: {
                const int fd = ::open("/dev/full", O_WRONLY);
                ::dup2(fd, 1);
                break;
            }
            // With descriptor 1 closed, the program's writes to standard output fail with EBADF.
            case Stdout::Closed: ::close(1); break;
        }
        // Expose needs root for unshare and mount, so it runs before setuid. Exit codes 124 to 127
        // tell the parent which step of the child failed.
        if (!Expose(exposure)) ::_exit(124);
        // This also closes the pipe ends and the file or /dev/full descriptor once they have been
        // duplicated onto 0 to 2.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        ::signal(SIGPIPE, SIG_DFL);
        if (options.address_space > 0) {
            rlimit limit{static_cast<rlim_t>(options.address_space), static_cast<rlim_t>(options.address_space)};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        if (options.open_files > 0) {
            rlimit limit{static_cast<rlim_t>(options.open_files), static_cast<rlim_t>(options.open_files)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        // file_size uses -1 for "unset" so that a limit of 0 bytes can be asked for.
        if (options.file_size >= 0) {
            rlimit limit{static_cast<rlim_t>(options.file_size), static_cast<rlim_t>(options.file_size)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.without_leases && !DenyLeases()) ::_exit(125);
        if (!options.user.empty()) {
            // Groups and gid must be set before setuid, since afterwards the process may no longer
            // change them.
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        }
        if (options.restrict_set_id && !RestrictSetId()) ::_exit(125);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(errPipe[1]);
    if (outPipe[1] >= 0) ::close(outPipe[1]);
    Collect(outPipe[0], errPipe[0], result.out, result.err, options.timeout_seconds, child);

    int status = 0;
    rusage usage {};
    ::wait4(child, &status, 0, &usage);
    // On Linux, ru_maxrss is in KiB.
    result.peak_rss_kib = usage.ru_maxrss;
    // exit_status keeps -1 when the program ended by a signal.
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    if (!outFile.empty()) {
        // For Stdout::File, the output comes from the file and not from a pipe.
        result.out = ReadFile(outFile);
        ::unlink(outFile.c_str());
    }
    return result;
}

const std::string& IniDirectory() {
    // Initialized once, on the first call.
    static const std::string directory = QELM_E2E_INI_DIR;
    return directory;
}

void ResetIniDirectory() {
    std::error_code ignored;
    // An error such as a missing directory is ignored, while create_directories throws if it
    // fails.
    fs::remove_all(IniDirectory(), ignored);
    fs::create_directories(IniDirectory());
}

void WriteIni(const std::string& content) { WriteFile(IniDirectory() + "/qelm.INI", content); }

std::string EnglishBanner() {
    return "\r\nQELM Spool Corrector\r\nVersion " QELM_VERSION ": ends every letter with its terminator block\r\n\r\n";
}

std::string Summary(int found, int corrected) {
    return EnglishBanner() + "QELM Spool found...\r\n\r\nFiles found: " + std::to_string(found) +
           "\r\nFiles corrected: " + std::to_string(corrected) + "\r\n";
}

std::string Letter(const std::string& subject) { return "Subject: " + subject + "\r\n\r\nHello.\r\n\r\n.\r\n\r\n"; }

std::map<std::string, std::string> Contents(const std::string& dir) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && !entry.is_symlink()) contents[entry.path().string()] = ReadFile(entry.path());
    return contents;
}

bool RunningAsRoot() { return ::geteuid() == 0; }

void ExpectReport(const std::string& err, const std::string& kind, const std::string& message) {
    // kind and message are inserted unescaped, so message is itself a regex. regex_match must
    // cover all of err, so any extra output fails the check.
    const std::regex form("Exception " + kind + " in module qelm-spool-corrector-e2e at [0-9A-F]{8}\\.\r\n" +
                          message + "\r\n\r\n");
    EXPECT_TRUE(std::regex_match(err, form)) << Visible(err);
}

std::string WhyCannotRunAs(const std::string& user, const std::string& spool) {
    const passwd* entry = ::getpwnam(user.c_str());
    if (entry == nullptr) return "there is no user " + user;
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    Exposure exposure;
    PlanExposure(NeededByOthers(), exposure);
    if (!exposure.failure.empty()) return "the program cannot be put within reach of " + user + ": " + exposure.failure;
    const std::string ini = IniDirectory();
    // The probe child takes the same steps as RunProgram's child, then only checks access as the
    // user; each exit code selects a reason below.
    const pid_t child = ::fork();
    if (child == 0) {
        if (!Expose(exposure)) ::_exit(1);
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        if (::access(QELM_PROGRAM, X_OK) != 0) ::_exit(3);
        if (::access(ini.c_str(), R_OK | X_OK) != 0) ::_exit(4);
        if (::access(spool.c_str(), X_OK) != 0) ::_exit(5);
        ::_exit(0);
    }
    int status = 0;
    // A failed fork, a failed wait or a probe ended by a signal all give the generic reason.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "cannot try a run as " + user;
    switch (WEXITSTATUS(status)) {
        case 0: return {};
        case 1: return "the build tree lies in a folder that " + user +
                       " may not enter, and no mount namespace can be made here to reach it (needs CAP_SYS_ADMIN)";
        case 2: return "cannot become " + user;
        case 3: return user + " cannot run " QELM_PROGRAM " (a file system mounted noexec?)";
        case 4: return user + " cannot read " + ini + " (a umask that leaves others out?)";
        case 5: return user + " cannot enter the spool " + spool + " (a TMPDIR that only its owner may enter?)";
        default: return "cannot try a run as " + user;
    }
}

// The path gets a trailing slash, e.g. "/tmp/s" becomes "Spool Path=/tmp/s/".
void PointIniAt(const std::string& spool) { WriteIni("[Server]\r\nSpool Path=" + spool + "/\r\n"); }

bool DenyLeases() {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
    constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#else
    constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#endif
    // fcntl(fd, F_SETLEASE, ...) fails with EINVAL; every other call of
    // every other architecture's numbering goes through. The command is the
    // low word of the second argument (both machines are little-endian).
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_SETLEASE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Here the seccomp system call installs the filter, where RestrictSetId uses prctl; both first
    // set no_new_privs.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
#else
    return false;
#endif
}
