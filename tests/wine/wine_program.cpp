/*
 * Helpers that run Windows test programs under Wine in one shared prefix of the build tree. Each
 * public entry first calls PrepareWinePrefix, which takes a file lock, starts a lingering
 * wineserver and runs wineboot once per prefix. RunUnderWine and RunWindowsProgram then go through
 * RunInPrefix, which puts Wine's environment ahead of the caller's and hands the run to
 * RunProgram. RunOnWineConsole instead forks onto a pseudo-terminal and collects the output
 * itself. WineLocale compiles locales under a second lock, in a directory beside the prefix.
 */
#include "wine/wine_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "test_util.h"

namespace fs = std::filesystem;

namespace {

const std::string kPrefix = QELM_WINE_PREFIX;

// Wine without a display, a network download or a debug channel: Mono and
// Gecko are never asked for, so that no dialog waits for an answer.
std::vector<std::string> WineEnvironment() {
    // When HOME is unset, the prefix path stands in for it.
    const char* home = std::getenv("HOME");
    return {
        "WINEPREFIX=" + kPrefix,
        "WINEDEBUG=-all",
        "WINEDLLOVERRIDES=mscoree,mshtml=",
        "HOME=" + std::string(home != nullptr ? home : kPrefix.c_str()),
        "PATH=/usr/bin:/bin",
    };
}

// Runs a program with Wine's environment and no standard stream of ours:
// whatever it leaves running (the wineserver, Wine's own services) holds no
// pipe of the tests open. Returns the exit status.
int RunDetached(std::vector<std::string> arguments) {
    // The char pointers point into `arguments` and `environment`, which stay alive until execve.
    // Building them before fork leaves the child only open, dup2, close and execve to call.
    std::vector<std::string> environment = WineEnvironment();
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
        // Closing every inherited descriptor from 3 upward keeps the pipes of the tests out of the
        // Wine processes that outlive this call.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    // The result is -1 when fork or waitpid fails or a signal ends the child, and 127 when execve
    // fails.
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

RunResult RunInPrefix(RunOptions options) {
    std::vector<std::string> environment = WineEnvironment();
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    options.environment = environment;
    return RunProgram(options);
}

}  // namespace

void PrepareWinePrefix() {
    // The flag is per process and is set only at the end, so an early ASSERT return leaves it
    // false and the next call tries again.
    static bool ready = false;
    if (ready) return;
    const std::string marker = kPrefix + "/.qelm-ready";
    fs::create_directories(fs::path(kPrefix).parent_path());
    // For a prefix ".../prefix", the lock is ".../prefix.lock". The parent directory is created
    // first so that this open can succeed.
    const int lock = ::open((kPrefix + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0) << "cannot lock " << kPrefix;
    ::flock(lock, LOCK_EX);
    // The server stays for some seconds after its last client, and Wine's
    // services with it, so that the runs of one test program, and of the
    // next, find them started.
    const std::string wine = QELM_PROGRAM;
    const std::string server = (fs::path(wine).parent_path() / "wineserver").string();
    RunDetached({server, "-p10"});
    // The marker is written only after wineboot exits 0, so a failed init is repeated by the next
    // test program.
    if (!fs::exists(marker)) {
        const int status = RunDetached({wine, "wineboot", "--init"});
        if (status == 0) WriteFile(marker, "");
        else ADD_FAILURE() << "wineboot --init failed with status " << status;
    }
    // A trivial command, still under the lock, starts Wine's services before any test runs.
    RunDetached({wine, "cmd", "/c", "exit"});
    ::flock(lock, LOCK_UN);
    ::close(lock);
    ready = true;
}

void RestartWineServer() {
    PrepareWinePrefix();
    const std::string server = (fs::path(QELM_PROGRAM).parent_path() / "wineserver").string();
    // The server is killed with -k, its exit is awaited with -w, and then it is started again with
    // the same ten-second linger that PrepareWinePrefix uses.
    RunDetached({server, "-k"});
    RunDetached({server, "-w"});
    RunDetached({server, "-p10"});
}

RunResult RunUnderWine(const std::string& exe, RunOptions options) {
    PrepareWinePrefix();
    // The executable becomes the first argument, followed by the caller's arguments.
    options.arguments.insert(options.arguments.begin(), exe);
    return RunInPrefix(options);
}

RunResult RunOnWineConsole(const std::string& exe, const std::vector<std::string>& arguments, RunOptions options) {
    PrepareWinePrefix();
    std::vector<std::string> argvStrings = {QELM_PROGRAM, exe};
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = WineEnvironment();
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> argv;
    for (auto& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    RunResult result;
    int terminal = -1;
    // The child gets the terminal's slave side as its standard streams, and the parent reads the
    // master side in `terminal`.
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child < 0) {
        ADD_FAILURE() << "forkpty failed";
        return result;
    }
    if (child == 0) {
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // The terminal is read until the last program on it has closed it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    for (;;) {
        // Polling for 200 ms at a time lets the deadline be checked even while the program prints
        // nothing.
        pollfd ready{terminal, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the program did not end within " << options.timeout_seconds << " s";
            ::kill(child, SIGKILL);
            break;
        }
        if (::poll(&ready, 1, 200) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        // A read of zero or an error means every program has closed the terminal, and the loop
        // ends.
        if (got <= 0) break;
        result.out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(terminal);
    int status = 0;
    // After a kill or a death by signal, exit_status keeps RunResult's default.
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return result;
}

RunResult RunWindowsProgram(RunOptions options) { return RunUnderWine(QELM_WINDOWS_PROGRAM, std::move(options)); }

std::string WindowsPath(const std::string& path) {
    // For example, "/tmp/a" becomes "Z:\tmp\a".
    std::string windows = "Z:" + path;
    for (char& c : windows)
        if (c == '/') c = '\\';
    return windows;
}

std::vector<std::string> WineLocale(const std::string& locale) {
    const std::string directory = kPrefix + "-locales";
    fs::create_directories(directory);
    const int lock = ::open((directory + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(lock, 0) << "cannot lock " << directory;
    ::flock(lock, LOCK_EX);
    if (!fs::exists(directory + "/" + locale + "/LC_CTYPE")) {
        // localedef warns of some locales' data and still makes them: what
        // counts is the compiled locale.
        const std::string language = locale.substr(0, locale.find('.'));
        const std::string command =
            "localedef -i " + language + " -f UTF-8 '" + directory + "/" + locale + "' >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        EXPECT_TRUE(fs::exists(directory + "/" + locale + "/LC_CTYPE")) << command << ": status " << status;
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    // LOCPATH makes the C library look up LC_ALL's locale among the ones compiled here.
    return {"LOCPATH=" + directory, "LC_ALL=" + locale};
}

void RemoveIni() {
    std::error_code ignored;
    // The error code is ignored, so a missing file is no failure.
    fs::remove(IniDirectory() + "/qelm.INI", ignored);
}
