#include "e2e/spool_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "test_util.h"

namespace fs = std::filesystem;

const char* const kTerminated = "Text\r\n\r\n.\r\n\r\n";
const std::string kTerminatorBlock = "\r\n\r\n.\r\n\r\n";

std::string LfLetter(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string letter;
    letter.reserve(size + 100);
    while (letter.size() < size) {
        const std::size_t length = random() % 120;
        for (std::size_t i = 0; i < length; ++i) letter += static_cast<char>('a' + random() % 26);
        letter += '\n';
    }
    return letter;
}

std::string Corrected(const std::string& lfLetter) {
    std::string out;
    out.reserve(lfLetter.size() * 2);
    for (char c : lfLetter) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out + "\r\n\r\n.\r\n\r\n";
}

std::vector<std::string> Temporaries(const std::string& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().starts_with(".qelm-corrector-")) found.push_back(entry.path());
    return found;
}

std::string CountsLine(int found, int corrected) {
    return "Files found: " + std::to_string(found) + "\r\nFiles corrected: " + std::to_string(corrected) + "\r\n";
}

pid_t Start(const RunOptions& options) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (options.without_leases && !DenyLeases()) ::_exit(125);
        char* const argv[] = {const_cast<char*>(QELM_PROGRAM), nullptr};
        char* const envp[] = {const_cast<char*>("LANG=C"), nullptr};
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    return child;
}

int Wait(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

bool AppendLine(const std::string& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) return false;
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    EXPECT_TRUE(written);
    ::close(fd);
    return true;
}

void SpoolTest::MakeSpool(const std::string& base) {
    ResetIniDirectory();
    spool_ = base;
    users_ = base + "/Users";
    MakeDirs(users_);
    PointIniAt(base);
}

void SpoolTest::AddLetter(const std::string& relative, const std::string& content) {
    WriteFile(users_ + "/" + relative, content);
    letters_[relative] = content;
    corrected_.erase(relative);
}

const std::string& SpoolTest::CorrectedLetter(const std::string& relative) {
    auto known = corrected_.find(relative);
    if (known == corrected_.end()) known = corrected_.emplace(relative, Corrected(letters_.at(relative))).first;
    return known->second;
}

int SpoolTest::ExpectEveryLetterWhole() {
    int corrected = 0;
    for (const auto& [relative, original] : letters_) {
        const std::string now = ReadFile(users_ + "/" + relative);
        if (now == original) continue;
        if (now == CorrectedLetter(relative)) {
            ++corrected;
            continue;
        }
        ADD_FAILURE() << relative << " is neither original nor corrected (" << now.size() << " bytes)";
    }
    return corrected;
}

void SpoolTest::KillAtAnyInstant(int trials) {
    std::vector<std::string> originals;
    for (unsigned i = 0; i < 8; ++i) originals.push_back(LfLetter((1u << 20) + i * (3u << 20) / 8, i));

    // How long one uninterrupted run takes, so that kills land all across it.
    for (unsigned i = 0; i < originals.size(); ++i) AddLetter("u" + std::to_string(i % 3) + "/m" + std::to_string(i), originals[i]);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(Wait(Start()), 0);
    const auto fullRun = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(ExpectEveryLetterWhole(), static_cast<int>(originals.size()));

    // A kill that lands while a copy is written, before it replaces its
    // letter, leaves the copy behind: the case the trials are for. Trials go
    // on past the number asked until one such kill has landed.
    std::mt19937 random(2026);
    int partDone = 0;
    int trial = 0;
    for (; trial < trials || (partDone == 0 && trial < trials + 100); ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        for (const auto& [relative, original] : letters_) WriteFile(users_ + "/" + relative, original);
        for (const std::string& temporary : Temporaries(users_)) fs::remove(temporary);

        const pid_t child = Start();
        std::this_thread::sleep_for(fullRun * (random() % 1000) / 1000);
        ::kill(child, SIGKILL);
        Wait(child);
        if (!Temporaries(users_).empty()) ++partDone;
        const int correctedBeforeKill = ExpectEveryLetterWhole();

        // The next run finishes the job, counting exactly what was left.
        const RunResult next = RunProgram();
        EXPECT_TRUE(next.out.ends_with(CountsLine(static_cast<int>(originals.size()),
                                                  static_cast<int>(originals.size()) - correctedBeforeKill)))
            << Visible(next.out);
        EXPECT_EQ(ExpectEveryLetterWhole(), static_cast<int>(originals.size()));
    }
    std::printf("kills in the middle of a correction (a copy left, its letter whole): %d of %d trials\n", partDone, trial);
    EXPECT_GT(partDone, 0) << "no kill landed between a copy and its replacement";
}

void SpoolTest::TwoRunsAtOnce(int letters) {
    for (int i = 0; i < letters; ++i)
        AddLetter("u" + std::to_string(i % 5) + "/m" + std::to_string(i), LfLetter(2000 + i * 300, i));

    RunResult results[2];
    std::thread runs[2];
    for (int i = 0; i < 2; ++i) runs[i] = std::thread([&, i] { results[i] = RunProgram(); });
    for (auto& run : runs) run.join();

    int total = 0;
    for (const RunResult& result : results) {
        const std::size_t at = result.out.find("Files corrected: ");
        ASSERT_NE(at, std::string::npos) << Visible(result.out) << result.err;
        total += std::stoi(result.out.substr(at + 17));
    }
    // Neither run waits for the other: a letter that both found busy at the
    // same instant (one looking at it while the other replaced it) is left
    // to a later run. With corrections in flight a run keeps up to its
    // window of letters locked until their copies are on disk, so on a slow
    // file system (FUSE) the other meets more of them busy: 31 of 300 once
    // on bindfs. No letter is corrected twice, none is lost.
    EXPECT_LE(total, letters);
    std::printf("two runs at once: %d of %d letters left for the next run\n", letters - total, letters);
    EXPECT_GE(total, letters * 3 / 4) << "the runs kept each other from most letters";
    const RunResult third = RunProgram();
    const std::size_t at = third.out.find("Files corrected: ");
    ASSERT_NE(at, std::string::npos) << Visible(third.out) << third.err;
    EXPECT_EQ(total + std::stoi(third.out.substr(at + 17)), letters);
    EXPECT_EQ(ExpectEveryLetterWhole(), letters);
    EXPECT_TRUE(Temporaries(users_).empty());
}

AppendFigures SpoolTest::ServerAppendingDuringTheRun(int trials, const RunOptions& options, AppendLosses losses) {
    // One append lands at a random moment of each correction. With a lease
    // and the exchange no append is lost; without them the check before
    // the rename leaves the instant between it and the rename in which the
    // append can be lost. The same trials with a plain read-then-truncate
    // rewrite show what the checks buy.
    const std::string path = users_ + "/u/letter";
    const std::string original = LfLetter(256u << 10, 7);
    const std::string line = "appended line\n";

    // The quickest of three runs, so that a slow first one (a cold cache, a
    // journal being set up) does not put every append after the run.
    auto correctorRun = std::chrono::steady_clock::duration::max();
    for (int run = 0; run < 3; ++run) {
        WriteFile(path, original);
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(Wait(Start(options)), 0);
        correctorRun = std::min(correctorRun, std::chrono::steady_clock::now() - begin);
    }
    const auto begin = std::chrono::steady_clock::now();
    WriteFile(path, Corrected(ReadFile(path)));
    const auto truncatingRun = std::chrono::steady_clock::now() - begin;

    // Trials go on past the number asked until one let the corrector
    // replace the letter.
    std::mt19937 random(11);
    AppendFigures figures;
    int truncatingLost = 0;
    for (int trial = 0; trial < trials || (figures.replaced == 0 && trial < trials + 100); ++trial) {
        ++figures.trials;
        for (int truncating : {0, 1}) {
            WriteFile(path, original);
            const auto delay = (truncating ? truncatingRun : correctorRun) * (random() % 1000) / 1000;
            bool opened = true;
            std::thread server([&] {
                std::this_thread::sleep_for(delay);
                opened = AppendLine(path, line);
            });
            if (truncating) {
                WriteFile(path, Corrected(ReadFile(path)));
            } else {
                Wait(Start(options));
            }
            server.join();
            const std::string after = ReadFile(path);
            const bool kept = after.find("appended line") != std::string::npos;
            if (truncating) {
                truncatingLost += kept ? 0 : 1;
                continue;
            }
            if (!opened) ++figures.refused;
            else if (!kept) ++figures.lost;
            if (after.ends_with(kTerminatorBlock)) ++figures.replaced;
        }
    }
    std::printf("trials losing the appended line: corrector %d of %d (letter replaced in %d, the server's open "
                "refused in %d), read-then-truncate %d of %d\n",
                figures.lost, figures.trials, figures.replaced, figures.refused, truncatingLost, figures.trials);
    if (losses == AppendLosses::None) {
        EXPECT_EQ(figures.lost, 0) << "appends lost where leases and the exchange keep every one";
    } else if (!kSanitized) {
        EXPECT_LE(figures.lost + figures.refused, figures.trials / 20);
    }
    if (losses != AppendLosses::LostOrRefused) {
        EXPECT_EQ(figures.refused, 0) << "the letter's name led nowhere while the server opened it";
    }
    EXPECT_GT(figures.replaced, 0) << "no trial let the corrector replace the letter";
    return figures;
}

void SpoolTest::LetterStillBeingWritten() {
    // The server writes a letter in pieces and keeps it open in between.
    const std::string path = users_ + "/u/letter";
    WriteFile(path, "Subject: in pieces\n\nfirst half\n");
    const int server = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(server, 0);
    RunResult run = RunProgram();
    EXPECT_TRUE(run.out.ends_with(CountsLine(1, 0))) << Visible(run.out);
    ASSERT_EQ(::write(server, "second half\n", 12), 12);
    ::close(server);
    EXPECT_EQ(ReadFile(path), "Subject: in pieces\n\nfirst half\nsecond half\n");

    run = RunProgram();
    EXPECT_TRUE(run.out.ends_with(CountsLine(1, 1))) << Visible(run.out);
    EXPECT_EQ(ReadFile(path), "Subject: in pieces\r\n\r\nfirst half\r\nsecond half\r\n" + kTerminatorBlock);
}
