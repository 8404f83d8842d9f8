// What read ahead does with one entry of a directory: a regular file is
// opened and its data asked for; nothing else is ever opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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
    for (const char* name : {"small", "large"}) EvictFromCache(dir + "/" + name);

    const platform::Directory directory = platform::OpenDirectory(dir);
    ASSERT_TRUE(directory);
    OpenWatch watch(dir);

    struct Case {
        const char* name;
        bool opened;
        std::size_t asked;  // when the file system drops data from its cache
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
        if (!c.opened) EXPECT_EQ(asked, 0u);
        else EXPECT_TRUE(asked == c.asked || asked == 0);  // 0: its data was in the cache after all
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

TEST(ReadAheadTest, DataFoundInTheCacheIsNotAskedForAgain) {
    ScopedTempDir temp;
    WriteFile(temp / "letter", std::string(5000, 'x'));
    ReadFile(temp / "letter");
    const platform::Directory directory = platform::OpenDirectory(temp.path());
    EXPECT_EQ(platform::PrefetchFile(directory, "letter", kMax), 0u);
}

}  // namespace
