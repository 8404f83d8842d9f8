// Helpers shared by the tests: a fresh directory per test and whole-file
// reads and writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// A directory of its own for one test, removed with everything in it when
// the test passed and kept (its path printed) when it failed.
class ScopedTempDir {
public:
    ScopedTempDir();
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string operator/(std::string_view relative) const;

private:
    std::string path_;
};

// The whole content of a file; fails the test when it cannot be read.
std::string ReadFile(const std::string& path);

// Writes a file, creating the directories above it.
void WriteFile(const std::string& path, std::string_view content);

// Creates a directory and those above it.
void MakeDirs(const std::string& path);

// Makes a socket entry at `path`: a bound Unix socket whose descriptor the
// caller closes. -1, with the test failed, when it cannot be made.
int BindSocket(const std::string& path);

// Shows bytes with CR, LF and other control bytes made visible, for
// readable failure messages.
std::string Visible(std::string_view bytes);

// Writes a file's data to disk and drops it from the file cache, so that
// the next reader finds it cold (where the file system keeps data elsewhere
// than in the cache, as tmpfs does, it stays).
void EvictFromCache(const std::string& path);

// The pages of a file that are in the file cache now (mincore(2)), -1 when
// it cannot be asked.
long CachedPages(const std::string& path);

// In a child about to do what a test watches: from now on the system call
// `number` (of this machine's numbering) fails with `error`, through a
// seccomp filter. False when it cannot.
bool FailSystemCall(long number, int error);

// The names opened in one directory while it is watched (inotify IN_OPEN),
// whoever opened them.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& dir);
    ~OpenWatch();
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // Every name opened since the last call (a name once per open).
    std::vector<std::string> Opened();

private:
    int fd_;
};
