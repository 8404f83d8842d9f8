// bench-hostile [--only NAME]... [--letters N] --scratch DIR: what spool
// users can make a run cost, measured on the whole program (see
// bench/README.md). Needs root for the held scenario's open-file limit.
//
//   held         N letters (default 20,000) that need correcting, each held
//                open by its owner through the run: the run's time against
//                the same spool with the letters terminated (read and
//                judged, nothing written). Goal: under 2 s added.
//   huge-folder  one folder of 1,000,000 names of 255 bytes (hard links of
//                17 letters that need correcting): the run's time and peak
//                resident set. Bar: 64 MiB (goal 16 MiB).
//   links        one 4 MiB letter that needs correcting, with 100 more
//                names: the space the run takes on the file system. Bar:
//                one copy (about 4 MiB).
//
// The program and bench-launch come from the build (CMake definitions).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Figures of one run as bench-launch reports them: wall seconds, peak resident set in KiB and exit
// status, which stays -1 unless parsed, plus the program's standard output.
struct Launch {
    double seconds = 0;
    long peakKib = 0;
    int status = -1;
    std::string out;
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the program over the spool at `spool` through bench-launch.
Launch RunProgram(const fs::path& scratch, const fs::path& spool) {
    // Every run rewrites this INI to point the program at `spool`, with CR LF breaks and a
    // trailing slash, so the scenarios must run one after another.
    fs::create_directories(QELM_BENCH_INI_DIR);
    std::ofstream(fs::path(QELM_BENCH_INI_DIR) / "qelm.INI", std::ios::binary)
        << "[Server]\r\nSpool Path=" << spool.string() << "/\r\n";
    // Each path is put in single quotes, so a path with spaces stays one argument for the shell
    // that popen starts.
    const std::string command = std::string("'") + QELM_BENCH_LAUNCH + "' '" + (scratch / "out").string() + "' '" +
                                (scratch / "err").string() + "' '" + QELM_BENCH_PROGRAM + "'";
    Launch launch;
    FILE* pipe = ::popen(command.c_str(), "r");
    double cpu = 0;
    // bench-launch prints wall seconds, CPU seconds, peak KiB and exit status. The CPU figure is
    // dropped. When fewer than four parse, status stays -1, which fails the scenario's status
    // check.
    if (pipe == nullptr || std::fscanf(pipe, "%lf %lf %ld %d", &launch.seconds, &cpu, &launch.peakKib, &launch.status) != 4)
        std::fprintf(stderr, "bench-hostile: the launch failed\n");
    if (pipe != nullptr) ::pclose(pipe);
    launch.out = Slurp(scratch / "out");
    // CR and LF become spaces, so the output fits on the report's one "output:" line.
    for (char& c : launch.out)
        if (c == '\r' || c == '\n') c = ' ';
    return launch;
}

// LF-only text with no terminator block, grown a line at a time until it reaches `size`, so it can
// overshoot by up to one line.
std::string LfLetter(std::size_t size, unsigned seed) {
    std::string letter = "Subject: bench " + std::to_string(seed) + "\n\n";
    while (letter.size() < size) letter += "line of the letter " + std::to_string(seed) + " and some more text\n";
    return letter;
}

void Write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Pads with 'x' to exactly 255 bytes: "n7-" gets 252 x's. The prefix must stay shorter than 255
// bytes.
std::string LongName(const char* kind, int i) {
    std::string name = std::string(kind) + std::to_string(i) + "-";
    return name + std::string(255 - name.size(), 'x');
}

// Free blocks times fragment size. If statvfs fails, the zeroed struct gives 0.
std::uint64_t FreeBytes(const fs::path& path) {
    struct statvfs volume {};
    ::statvfs(path.c_str(), &volume);
    return static_cast<std::uint64_t>(volume.f_bfree) * volume.f_frsize;
}

bool Held(const fs::path& scratch, int letters) {
    const fs::path spool = scratch / "held";
    fs::remove_all(spool);
    std::vector<fs::path> paths;
    for (int i = 0; i < letters; ++i) {
        // Twenty user folders, chosen by i % 20: letter 25 goes to user5.
        paths.push_back(spool / "Users" / ("user" + std::to_string(i % 20)) / ("letter" + std::to_string(i)));
        // The baseline letters carry a terminator ending, so the first run reads and judges them
        // and writes nothing.
        Write(paths.back(), LfLetter(1000, static_cast<unsigned>(i)) + "\r\n.\r\n\r\n");
    }
    const Launch terminated = RunProgram(scratch, spool);
    // Rewritten in place without the ending, so every letter of the held run needs correcting.
    for (int i = 0; i < letters; ++i) Write(paths[static_cast<std::size_t>(i)], LfLetter(1000, static_cast<unsigned>(i)));

    // The owners: processes holding every letter open, each as many as its
    // open-file limit allows.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Leaves 64 descriptors free per holder. With a hard limit of 4096, each opens 4032, so 20,000
    // letters take 5 holders. With a hard limit of 1064 or less, each opens 1000.
    const std::size_t each = limit.rlim_max > 1064 ? static_cast<std::size_t>(limit.rlim_max) - 64 : 1000;
    std::vector<pid_t> holders;
    bool holding = true;
    for (std::size_t from = 0; from < paths.size() && holding; from += each) {
        int ready[2];
        if (::pipe(ready) != 0) return false;
        const pid_t holder = ::fork();
        // The child keeps its slice open until it is killed. A failed open exits before the ready
        // byte is written.
        if (holder == 0) {
            rlimit raised = limit;
            raised.rlim_cur = raised.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &raised);
            for (std::size_t i = from; i < std::min(paths.size(), from + each); ++i)
                if (::open(paths[i].c_str(), O_RDONLY) < 0) ::_exit(3);
            // One byte, the string's terminating NUL, tells the parent that the whole slice is
            // open.
            if (::write(ready[1], "", 1) != 1) ::_exit(3);
            ::pause();
            ::_exit(0);
        }
        holders.push_back(holder);
        ::close(ready[1]);
        char byte = 0;
        holding = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    Launch held;
    // The timed run happens only when every letter is held.
    if (holding) held = RunProgram(scratch, spool);
    // Holders are killed and reaped even after a failure, because a child that already exited
    // still needs waitpid.
    for (const pid_t holder : holders) {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
    }
    fs::remove_all(spool);
    if (!holding) {
        std::printf("held: SKIPPED (the holder could not open %d letters)\n", letters);
        // A skipped scenario counts as met.
        return true;
    }
    // For example, 3.1 s held against 1.4 s baseline adds 1.7 s, which meets the goal.
    const double added = held.seconds - terminated.seconds;
    std::printf("held: %d letters held open: run %.2f s, terminated letters %.2f s, added %.2f s (goal < 2 s): %s\n"
                "      output: %s\n",
                letters, held.seconds, terminated.seconds, added, added < 2 ? "meets" : "misses", held.out.c_str());
    return added < 2 && held.status == 0;
}

bool HugeFolder(const fs::path& scratch) {
    const fs::path spool = scratch / "huge-folder";
    fs::remove_all(spool);
    const fs::path folder = spool / "Users" / "u";
    fs::create_directories(folder);
    const std::string letter = LfLetter(1000, 1);
    fs::path source;
    // Every 60,000th index gets a new file (0, 60000, … 960000, so 17 files). Each other name is a
    // hard link to the latest file. A failed link skips the scenario as met.
    for (int i = 0; i < 1000000; ++i) {
        const fs::path path = folder / LongName("n", i);
        if (i % 60000 == 0) {
            Write(path, letter);
            source = path;
        } else if (::link(source.c_str(), path.c_str()) != 0) {
            std::printf("huge-folder: SKIPPED (%s)\n", std::strerror(errno));
            fs::remove_all(spool);
            return true;
        }
    }
    const Launch run = RunProgram(scratch, spool);
    fs::remove_all(spool);
    // Only the 64 MiB bar decides; the 16 MiB goal is printed.
    const double mib = static_cast<double>(run.peakKib) / 1024;
    std::printf("huge-folder: 1,000,000 names of 255 bytes: run %.1f s, peak RSS %.1f MiB (bar 64, goal 16): %s\n"
                "      output: %s\n",
                run.seconds, mib, mib < 64 ? "meets" : "misses", run.out.c_str());
    return mib < 64 && run.status == 0;
}

bool Links(const fs::path& scratch) {
    const fs::path spool = scratch / "links";
    fs::remove_all(spool);
    const fs::path folder = spool / "Users" / "u";
    // 4u << 20 is 4 MiB.
    Write(folder / "letter", LfLetter(4u << 20, 2));
    for (int i = 0; i < 100; ++i) fs::create_hard_link(folder / "letter", folder / ("name" + std::to_string(i)));
    ::sync();
    const std::uint64_t before = FreeBytes(folder);
    const Launch run = RunProgram(scratch, spool);
    ::sync();
    const std::uint64_t after = FreeBytes(folder);
    fs::remove_all(spool);
    // If free space grew, the figure is 0. Under 8 MiB passes one 4 MiB copy but not two.
    const double mib = before > after ? static_cast<double>(before - after) / (1 << 20) : 0;
    std::printf("links: a 4 MiB letter with 100 more names: %.1f MiB taken by the run (bar: one copy, < 8): %s\n"
                "      output: %s\n",
                mib, mib < 8 ? "meets" : "misses", run.out.c_str());
    return mib < 8 && run.status == 0;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path scratch;
    std::vector<std::string> only;
    int letters = 20000;
    // Arguments are read in pairs; an unknown flag is skipped with its value, and a trailing
    // unpaired argument is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--scratch") scratch = argv[i + 1];
        else if (arg == "--only") only.push_back(argv[i + 1]);
        else if (arg == "--letters") letters = std::atoi(argv[i + 1]);
    }
    if (scratch.empty()) {
        std::fprintf(stderr, "usage: bench-hostile --scratch DIR [--only held|huge-folder|links]... [--letters N]\n");
        return 2;
    }
    fs::create_directories(scratch);
    // With no --only, every scenario is wanted.
    auto wanted = [&](const char* name) { return only.empty() || std::find(only.begin(), only.end(), name) != only.end(); };
    bool met = true;
    // The scenario call comes before `&& met`, so every scenario runs even after an earlier one
    // misses.
    if (wanted("held")) met = Held(scratch, letters) && met;
    if (wanted("links")) met = Links(scratch) && met;
    if (wanted("huge-folder")) met = HugeFolder(scratch) && met;
    // Exit 0 only when each scenario that ran met its bar or was skipped.
    return met ? 0 : 1;
}
