// Runs the built corrector as a separate process and collects what it did.
#pragma once

#include <map>
#include <string>
#include <vector>

enum class Stdout { Pipe, File, Closed, DevFull, ClosedPipe };

struct RunOptions {
    std::string program;      // the program to run; empty: the corrector
    std::vector<std::string> arguments;
    std::vector<std::string> environment = {"LANG=C"};  // the whole environment
    Stdout stdout_kind = Stdout::Pipe;
    std::string user;         // run as this user (needs root); empty: as is
    long address_space = 0;   // RLIMIT_AS in bytes; 0: unlimited
    long file_size = -1;      // RLIMIT_FSIZE in bytes; -1: unlimited
    long open_files = 0;      // RLIMIT_NOFILE, soft and hard; 0: as inherited
    bool restrict_set_id = false;  // chmod with set-id bits fails (EPERM), as under
                                   // a systemd unit's RestrictSUIDSGID=yes
    int timeout_seconds = 60;
    bool without_leases = false;  // F_SETLEASE fails with EINVAL, as where a file system has no leases
};

struct RunResult {
    std::string out;          // standard output (or the file it went to)
    std::string err;          // standard error
    int exit_status = -1;     // -1 when ended by a signal
    int signal = 0;
    long peak_rss_kib = 0;    // the program's peak resident set
};

// The corrector built for these tests: it reads qelm.INI from IniDirectory().
// Run as another user, it runs in a mount namespace of its own where the
// program's folder and IniDirectory() are reachable for every user, so that
// a build tree in a folder only its owner may enter (root's home, a
// `mktemp -d` folder) can be tested all the same.
RunResult RunProgram(const RunOptions& options = {});

// Why the program cannot run as `user` over a spool in `spool`: the user is
// missing, the mount namespace cannot be made, or the program, qelm.INI or
// the spool is out of the user's reach. Empty when it can.
std::string WhyCannotRunAs(const std::string& user, const std::string& spool);

// In a child about to run the program: from now on fcntl(F_SETLEASE) fails
// with EINVAL, as on a file system without leases (NFS, or where
// fs.leases-enable is 0), through a seccomp filter. False when it cannot.
bool DenyLeases();

// The directory the tested program reads qelm.INI from (created, emptied of
// any qelm.INI by ResetIniDirectory).
const std::string& IniDirectory();
void ResetIniDirectory();
// Writes qelm.INI there.
void WriteIni(const std::string& content);

// The banner and status texts, as the program prints them in English.
std::string EnglishBanner();

// What a run that found the spool prints, with its two counts.
std::string Summary(int found, int corrected);

// A letter that already ends with its terminator block.
std::string Letter(const std::string& subject);

// Every regular file below `dir` with its bytes; links are not followed.
std::map<std::string, std::string> Contents(const std::string& dir);

// Expects `err` to be the failure report for a failure of `kind` whose
// message matches the regular expression `message` (full stop included).
void ExpectReport(const std::string& err, const std::string& kind, const std::string& message);

// Writes a qelm.INI whose Spool Path is `spool` + "/".
void PointIniAt(const std::string& spool);

// True when the tests run as root.
bool RunningAsRoot();
