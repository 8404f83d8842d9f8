// What read ahead does with one entry of a directory: a regular file is
// opened and its data asked for; nothing else is ever opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/directory.h"
#include "platform/read_ahead.h"
#include "test_util.h"

namespace {

constexpr std::size_t kMax = 64 * 1024;

// Drops a file from the file cache and makes sure that none of it stayed,
// so that read ahead must ask for it. False (the caller skips) on a file
// system that keeps its files in memory.
bool MadeCold(const std::string& path) {
    EvictFromCache(path);
    const long cached = CachedPages(path);
    if (cached == 0) return true;
    struct statfs where {};
    if (::statfs(path.c_str(), &where) == 0 && where.f_type == TMPFS_MAGIC) return false;
    ADD_FAILURE() << path << ": " << cached << " pages still in the cache after the eviction";
    return false;
}

TEST(ReadAheadTest, OnlyRegularFilesAreOpened) {
    ScopedTempDir temp;
    const std::string dir = temp / "d";
    MakeDirs(dir);
    WriteFile(dir + "/small", std::string(5000, 'x'));
    WriteFile(dir + "/large", std::string(3 * kMax, 'y'));
    WriteFile(dir + "/empty", "");
    WriteFile(temp / "outside", "outside");
    ASSERT_EQ(::symlink("small", (dir + "/link").c_str()), 0);
    ASSERT_EQ(::symlink((temp / "outside").c_str(), (dir + "/link-out").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);  // no writer: an open that waits never returns
    MakeDirs(dir + "/sub");
    const bool device = ::mknod((dir + "/device").c_str(), S_IFCHR | 0644, ::makedev(1, 3)) == 0;  // /dev/null's
    for (const char* name : {"small", "large"})
        if (!MadeCold(dir + "/" + name)) GTEST_SKIP() << "the temporary directory keeps its files in memory (tmpfs)";

    const platform::Directory directory = platform::OpenDirectory(dir);
    ASSERT_TRUE(directory);
    OpenWatch watch(dir);

    struct Case {
        const char* name;
        bool opened;
        std::size_t asked;
    };
    const Case cases[] = {
        {"small", true, 5000}, {"large", true, kMax}, {"empty", false, 0}, {"link", false, 0},
        {"link-out", false, 0}, {"fifo", false, 0},  {"sub", false, 0},    {"device", false, 0},
        {"missing", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t asked = platform::PrefetchFile(directory, c.name, kMax);
        const std::vector<std::string> opened = watch.Opened();
        EXPECT_EQ(std::count(opened.begin(), opened.end(), c.name), c.opened ? 1 : 0);
        // The link is not followed to the file it names.
        EXPECT_EQ(std::count(opened.begin(), opened.end(), "small"), c.opened && c.name == std::string("small") ? 1 : 0);
        EXPECT_EQ(asked, c.asked);
    }

    // The watch sees opens of a FIFO and a device, so their absence above
    // means something.
    const int fifo = ::open((dir + "/fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    ::close(fifo);
    std::vector<std::string> expected = {"fifo"};
    if (device) {
        const int fd = ::open((dir + "/device").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ::close(fd);
        expected.push_back("device");
    }
    EXPECT_EQ(watch.Opened(), expected);
    if (!device) GTEST_SKIP() << "no device node without root; the rest passed";
}

TEST(ReadAheadTest, LettersAreNeverReadSoNoWatcherSeesAnAccess) {
    // A user watching their letter for its first read (IN_ACCESS) must see
    // the walk's read, never read ahead's: neither the look at the cache
    // nor the request reads the letter. Data in the cache is not asked for
    // again.
    ScopedTempDir temp;
    WriteFile(temp / "cached", std::string(5000, 'x'));
    ReadFile(temp / "cached");
    WriteFile(temp / "cold", std::string(5000, 'y'));
    if (!MadeCold(temp / "cold")) GTEST_SKIP() << "the temporary directory keeps its files in memory (tmpfs)";
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, temp.path().c_str(), IN_ACCESS), 0);
    const platform::Directory directory = platform::OpenDirectory(temp.path());
    EXPECT_EQ(platform::PrefetchFile(directory, "cached", kMax), 0u);
    EXPECT_EQ(platform::PrefetchFile(directory, "cold", kMax), 5000u);
    char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "an access was seen";
    // The watch does see a read.
    ReadFile(temp / "cold");
    EXPECT_GT(::read(watch, events, sizeof events), 0);
    ::close(watch);
}

}  // namespace
