// Power loss in the middle of a run. Killing the program leaves the file
// cache to finish its work, so it cannot show that the copies and the
// directories are synced in the right order; a disk that loses its power
// can. The spool lives on the tests' own FUSE file system
// (support/power_cut_fs.cpp), which keeps what was not synced in memory and
// drops it when the power goes after a chosen number of changes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/program.h"
#include "e2e/spool_fixture.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// What the file system told at its unmount.
struct PowerCutReport {
    std::uint64_t operations = 0;
    std::uint64_t exchanges = 0;
    bool cut = false;  // the power went during the run, not at the unmount
};

// The power-cut file system mounted over `store` at `mountPoint`, its power
// gone after `cutAfter` changes or at the unmount. Unmounted when it goes,
// also when the test fails.
class PowerCutMount {
public:
    // `mode`: "", "journal" (any sync keeps every directory entry made
    // before it, as ext4's journal does) or "fail=PREFIX" (the sync of a file
    // that begins with PREFIX fails).
    PowerCutMount(const std::string& store, const std::string& mountPoint, std::uint64_t cutAfter,
                  const std::string& mode)
        : mountPoint_(mountPoint), report_(store + ".report") {
        std::remove(report_.c_str());
        daemon_ = ::fork();
        if (daemon_ == 0) {
            const std::string cut = std::to_string(cutAfter);
            ::execl(QELM_POWER_CUT_FS, QELM_POWER_CUT_FS, store.c_str(), mountPoint.c_str(), cut.c_str(),
                    report_.c_str(), mode.empty() ? static_cast<char*>(nullptr) : mode.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Mounted once the mount point is on FUSE.
        for (int attempt = 0; attempt < 500; ++attempt) {
            struct statfs status {};
            if (::statfs(mountPoint.c_str(), &status) == 0 && status.f_type == 0x65735546) {
                mounted_ = true;
                return;
            }
            if (::waitpid(daemon_, nullptr, WNOHANG) == daemon_) {
                daemon_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ~PowerCutMount() { Unmount(); }

    bool mounted() const { return mounted_; }

    // Unmounts (what was not synced is lost) and reads the report.
    PowerCutReport Unmount() {
        if (mounted_) {
            bool done = false;
            for (int attempt = 0; attempt < 100 && !done; ++attempt) {
                done = ::umount2(mountPoint_.c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT;
                if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!done) ::umount2(mountPoint_.c_str(), MNT_DETACH);
            mounted_ = false;
        }
        if (daemon_ > 0) {
            for (int attempt = 0; attempt < 500 && ::waitpid(daemon_, nullptr, WNOHANG) != daemon_; ++attempt)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::kill(daemon_, SIGKILL);
            ::waitpid(daemon_, nullptr, 0);
            daemon_ = -1;
        }
        PowerCutReport report;
        std::ifstream in(report_);
        std::string word;
        int cut = 0;
        in >> word >> report.operations >> word >> report.exchanges >> word >> cut;
        report.cut = cut != 0;
        return report;
    }

private:
    std::string mountPoint_;
    std::string report_;
    pid_t daemon_ = -1;
    bool mounted_ = false;
};

class PowerLossTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!RunningAsRoot()) GTEST_SKIP() << "mounting a FUSE file system needs root";
        if (std::string(QELM_POWER_CUT_FS).empty()) GTEST_SKIP() << "built without libfuse3 (libfuse3-dev)";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        store_ = dir_ / "store";
        mountPoint_ = dir_ / "mnt";
        MakeDirs(mountPoint_);
        ResetIniDirectory();
        PointIniAt(mountPoint_ + "/spool");
        // Letters in two folders, one of them below the other: large ones
        // whose copies take several writes, small ones, an empty one, and
        // one that is terminated already.
        letters_["u0/big"] = LfLetter(300 << 10, 1);
        letters_["u0/small"] = LfLetter(3000, 2);
        letters_["u0/empty"] = "";
        letters_["u0/done"] = kTerminated;
        letters_["u0/sub/inner"] = LfLetter(70 << 10, 3);
        letters_["u1/m1"] = LfLetter(20 << 10, 4);
        letters_["u1/m2"] = LfLetter(100, 5);
    }

    void TearDown() override { ResetIniDirectory(); }

    // The disk as it was before the run.
    void ResetStore() {
        std::error_code ignored;
        fs::remove_all(store_, ignored);
        for (const auto& [relative, content] : letters_) WriteFile(store_ + "/spool/Users/" + relative, content);
    }

    std::string CorrectedForm(const std::string& original) const {
        return original == kTerminated ? original : Corrected(original);
    }

    // A run with the power gone after `cutAfter` changes; every letter on
    // the disk afterwards is whole, in its old or its corrected form, and
    // all are corrected when the run ended before the power went.
    PowerCutReport Trial(std::uint64_t cutAfter, bool journal) {
        ResetStore();
        PowerCutMount mount(store_, mountPoint_, cutAfter, journal ? "journal" : "");
        if (!mount.mounted()) {
            ADD_FAILURE() << "the power-cut file system did not mount";
            return {};
        }
        RunOptions options;
        options.timeout_seconds = 30;
        const RunResult result = RunProgram(options);
        const PowerCutReport report = mount.Unmount();
        EXPECT_EQ(result.signal, 0) << "cut after " << cutAfter;
        for (const auto& [relative, original] : letters_) {
            const std::string path = store_ + "/spool/Users/" + relative;
            if (!fs::exists(path)) {
                ADD_FAILURE() << relative << " is missing after a cut after " << cutAfter << " changes";
                continue;
            }
            const std::string now = ReadFile(path);
            const bool old = now == original;
            const bool corrected = now == CorrectedForm(original);
            if (!old && !corrected)
                ADD_FAILURE() << relative << " is neither old nor corrected (" << now.size() << " of "
                              << original.size() << " bytes) after a cut after " << cutAfter << " changes";
            else if (!report.cut && result.exit_status == 0 && !corrected)
                ADD_FAILURE() << relative << " is not corrected although the run ended before the power went";
        }
        return report;
    }

    ScopedTempDir dir_;
    std::string store_;
    std::string mountPoint_;
    std::map<std::string, std::string> letters_;
};

// Two disks: one that keeps a directory's entries only when the directory
// is synced (what POSIX promises: a run that skips the directory's sync
// loses its corrections), and one whose journal keeps them at any sync (as
// ext4 does: a letter whose name is exchanged before its copy is on disk
// is then found empty).
TEST_F(PowerLossTest, EveryLetterIsWholeWhereverThePowerGoes) {
    for (const bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "entries kept by any sync" : "entries kept by the directory's sync");
        // A whole run first: how many changes it makes, and that it replaces
        // the letters by exchanging names, as on a kernel file system.
        const PowerCutReport whole = Trial(~std::uint64_t{0}, journal);
        ASSERT_FALSE(whole.cut);
        ASSERT_GT(whole.operations, 0u);
        EXPECT_EQ(whole.exchanges, letters_.size() - 1) << "the letters were not replaced by an exchange";
        std::printf("power loss: a whole run makes %llu changes; the power goes after each\n",
                    static_cast<unsigned long long>(whole.operations));
        // Then the power goes after each of them in turn: before, during and
        // after the writing of copies, their syncs, the exchanges, the
        // removals of the old letters and the syncs of the directories.
        for (std::uint64_t cutAfter = 0; cutAfter <= whole.operations && !HasFailure(); ++cutAfter) Trial(cutAfter, journal);
    }
}

TEST_F(PowerLossTest, FailedSyncEndsTheRunAfterTheReplacementsBeforeIt) {
    // The copy of u0/small cannot be synced. The letters before it in the
    // walk are corrected; it and those whose copies were in flight with it
    // stay as they were, and no copy is left behind.
    letters_["u0/small"] = "FAIL" + letters_["u0/small"];
    ResetStore();
    PowerCutMount mount(store_, mountPoint_, ~std::uint64_t{0}, "fail=FAIL");
    ASSERT_TRUE(mount.mounted());
    const RunResult result = RunProgram();
    EXPECT_EQ(result.exit_status, 1);
    ExpectReport(result.err, "EInOutError", ".*");
    const std::string users = mountPoint_ + "/spool/Users/";
    for (const auto& [relative, original] : letters_) {
        const std::string now = ReadFile(users + relative);
        const bool before = relative == "u0/big" || relative == "u0/empty" || relative == "u0/done";
        EXPECT_EQ(now == CorrectedForm(original), before) << relative << " (" << now.size() << " bytes)";
        if (!before) {
            EXPECT_EQ(now, original) << relative;
        }
    }
    EXPECT_EQ(Temporaries(mountPoint_), std::vector<std::string>{});
}

}  // namespace
