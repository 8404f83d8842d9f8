#include "spool/walk.h"

#include <deque>
#include <exception>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/read_ahead.h"
#include "spool/corrector.h"

namespace {

constexpr long kStaleTemporarySeconds = 60 * 60;

// One directory on the way down: open, for the files and subdirectories
// reached through it, with the part of its listing being taken.
struct Level {
    platform::Directory directory;
    std::vector<platform::DirectoryEntry> entries;
    std::size_t next = 0;
};

// The levels on the way down. A deque: a directory stays where it is while
// levels are added below it, since corrections in flight refer to it.
using Levels = std::deque<Level>;

// The directories this walk has entered. A directory moved during the walk
// into one that the walk has yet to enter is met again there: it is not
// walked a second time, so that no one can make the walk read a folder
// over and over (some 50 bytes per directory entered).
using Entered = std::unordered_set<platform::DirectoryKey, platform::DirectoryKeyHash>;

// Opens a level for `directory`; one that is not open, or that this walk
// entered before, is left out.
void Enter(Levels& levels, Entered& entered, platform::Directory directory) {
    if (!directory) return;
    platform::DirectoryKey key;
    if (platform::IdentifyDirectory(directory, key) && !entered.insert(key).second) return;
    levels.push_back(Level{std::move(directory), {}});
}

// When a failure passes up through the walk, makes the corrections still in
// flight, as if each had been made before the walk went on. A failure of
// theirs is not raised over the first one.
class FinishOnFailure {
public:
    FinishOnFailure() = default;
    FinishOnFailure(const FinishOnFailure&) = delete;
    FinishOnFailure& operator=(const FinishOnFailure&) = delete;
    ~FinishOnFailure() {
        if (std::uncaught_exceptions() == failures_) return;
        try {
            FinishCorrections();
        } catch (...) {
        }
    }

private:
    int failures_ = std::uncaught_exceptions();
};

}  // namespace

void ScanDirectory(const std::string& dir) {
    ScanDirectoryWith(dir, StartCorrection);
    // The letters left busy get one more try, now that the walk is done.
    CorrectLeftLetters();
}

void ScanDirectoryWith(const std::string& dir, VisitFile visit, WalkOptions options) {
    // The descent keeps its own stack of levels instead of recursing, so a
    // deep tree is walked in constant stack space. Each level holds one open
    // directory and one part of its listing (ListDirectoryPart), so that a
    // folder of any size costs one part of memory; the letters of a part are
    // handled before the next part is read. A letter replaced meanwhile keeps
    // its place in the listing and is not met again (see ListDirectoryPart).
    // Corrections in flight hold descriptors of their own and, where
    // descriptors are plenty, some are left to the busy letters kept for a
    // second try (CorrectLeftLetters).
    const std::size_t mayOpen = platform::MaxOpenDirectories() > DescriptorsInFlight()
                                    ? platform::MaxOpenDirectories() - DescriptorsInFlight()
                                    : 1;
    const std::size_t maxOpen = RoomForLeftLetters() ? mayOpen - kLettersTriedAgain : mayOpen;
    Levels levels;
    Entered entered;
    const FinishOnFailure finishOnFailure;  // before the levels close
    Enter(levels, entered, platform::OpenDirectory(dir));
    // Brings the letters to come into the file cache while the walk handles
    // one; everything the walk does, it still does itself, in this order.
    platform::ReadAhead ahead;
    if (!levels.empty()) ahead = platform::StartReadAhead(levels.back().directory);
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.entries.size()) {
            level.next = 0;
            if (platform::ListDirectoryPart(level.directory, level.entries)) continue;
            // Its replacements are all made before it is synced.
            FinishCorrections();
            if (!options.readOnly) platform::SyncDirectory(level.directory);
            levels.pop_back();
            continue;
        }
        const platform::DirectoryEntry& entry = level.entries[level.next++];
        if (entry.name.starts_with(platform::kTemporaryPrefix)) {
            // Left by a corrector run that was killed; once it has not
            // changed for an hour, no run beside this one is writing it.
            if (!options.readOnly)
                platform::RemoveStaleTemporary(level.directory, entry.name, kStaleTemporarySeconds);
            continue;
        }
        if (entry.name.empty() || entry.name.front() == '.') continue;
        switch (entry.kind) {
            case platform::EntryKind::File:
                platform::ReachFile(ahead, level.directory, entry.name);
                visit(level.directory, entry.name);
                break;
            case platform::EntryKind::Directory:
                // Each level holds a directory open. Deeper than the system
                // lets the run hold open, with room for the files it
                // handles, a directory is left out like one that cannot be
                // opened, so that no letter ever fails to open for want of
                // a descriptor.
                if (levels.size() >= maxOpen) break;
                // Read ahead gives its descriptors back before the walk
                // needs them.
                if (levels.size() + platform::ReadAheadDescriptors(ahead) >= maxOpen) platform::StopReadAhead(ahead);
                // `level` and `entry` are not used again: Enter may move them.
                Enter(levels, entered, platform::OpenSubdirectory(level.directory, entry.name));
                break;
            case platform::EntryKind::Other: break;  // links, FIFOs, sockets, devices
        }
    }
}
