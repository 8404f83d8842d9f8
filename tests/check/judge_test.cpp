// The check's judgement of one letter where a run would leave it for a
// later one: names that lead elsewhere than to a letter, and a letter that
// changes while it is read. Nothing is opened that could block.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "check/judge.h"
#include "platform/directory.h"
#include "test_util.h"

namespace {

Verdict Judge(const std::string& directory, const std::string& name) {
    const platform::Directory opened = platform::OpenDirectory(directory);
    EXPECT_TRUE(opened) << directory;
    return JudgeLetter(opened, name);
}

TEST(JudgeTest, NamesThatLeadToNoLetterAreLeft) {
    ScopedTempDir dir;
    WriteFile(dir / "target", "no block\n");
    ASSERT_EQ(::symlink("target", (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
    const int listener = BindSocket(dir / "socket");
    ASSERT_GE(listener, 0);
    MakeDirs(dir / "directory");
    struct Case {
        const char* name;
        std::uint32_t reason;
    };
    std::vector<Case> cases = {{"link", kLink}, {"fifo", kFifo}, {"socket", kSocket}, {"directory", kChanged},
                               {"gone", kChanged}};
    // A device node as a user could not make one; root can.
    if (::mknod((dir / "device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) cases.push_back({"device", kDevice});
    ::alarm(20);  // a FIFO or device opened for reading could block
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Verdict verdict = Judge(dir.path(), c.name);
        EXPECT_EQ(verdict.outcome, Outcome::Left);
        EXPECT_EQ(verdict.reasons, c.reason);
    }
    ::alarm(0);
    ::close(listener);
    EXPECT_EQ(ReadFile(dir / "target"), "no block\n");
}

TEST(JudgeTest, ALetterThatChangesWhileReadIsLeft) {
    // Larger than one read of the corrector, and growing all the time.
    ScopedTempDir dir;
    WriteFile(dir / "growing", std::string(4u << 20, 'x') + "\n");
    std::atomic<bool> done = false;
    std::atomic<int> writes = 0;
    std::thread writer([&] {
        std::ofstream out(dir / "growing", std::ios::app | std::ios::binary);
        while (!done) {
            out << "more\n" << std::flush;
            ++writes;
        }
    });
    while (writes < 10) std::this_thread::yield();
    // The writer shares the processors with the judge, which may read the
    // letter before the writer's next turn: it is judged until a change
    // falls within the reading, as it will.
    Verdict verdict;
    for (int attempt = 0; attempt < 200 && verdict.outcome != Outcome::Left; ++attempt)
        verdict = Judge(dir.path(), "growing");
    done = true;
    writer.join();
    EXPECT_EQ(verdict.outcome, Outcome::Left);
    EXPECT_EQ(verdict.reasons & kChanged, kChanged);
}

}  // namespace
