// Reading ahead of the walk on POSIX systems: one thread walks the tree
// ahead of the walk, in the same order and by the same rules, and a few
// threads open each letter it finds, ask for its contents with
// posix_fadvise(POSIX_FADV_WILLNEED) and close it again. The advice starts
// the reads and returns without waiting for them, so the disk gets many
// requests at once while the data goes to the file cache, not to this
// process. A letter whose data the cache holds already is not asked for;
// once many in a row are there, read ahead only looks at one letter in
// kProbeEvery, and when the run began in a warm cache it stops altogether,
// so that a run over a spool in the cache pays next to nothing.
// The threads inherit the process's I/O priority and nice value, so a run
// started with the idle I/O class reads ahead in that class too.
//
// Chosen by measurement over io_uring (openat, fadvise and close linked, up
// to 64 in flight): as fast on a cold spool, with no second kernel
// interface to fall back from, and the listings ahead need a thread anyway,
// since io_uring cannot read a directory.
#include "platform/read_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/posix_common.h"

namespace platform {

namespace {

// How far ahead: letters listed but not yet reached by the walk, bytes asked
// for but not yet reached, and the most asked for of one letter (the walk's
// own reading brings the rest of a large letter, with the system's
// read-ahead behind it).
constexpr std::size_t kLettersAhead = 512;
constexpr std::uint64_t kBytesAhead = std::uint64_t{64} << 20;
constexpr std::size_t kBytesPerLetter = std::size_t{4} << 20;
// Threads that open letters and ask for them, each with at most one letter
// open; the requests themselves go on without them.
constexpr std::size_t kOpeners = 4;
// A cache that already holds what the walk reads needs no read ahead: after
// this many letters in a row found there, only every kProbeEvery-th letter
// is looked at, until one is not.
constexpr std::size_t kCachedInARow = 64;
constexpr std::int64_t kProbeEvery = 32;
// A run whose first letters were all in the cache, this many looked at (some
// 6000 letters), goes on without read ahead: listing the tree a second time
// would cost more than it can save.
constexpr std::size_t kAllCachedToRetire = 256;
// How far past its count the walk's letter is looked for.
constexpr std::int64_t kLineUp = 64;
// Directories that read ahead may hold open at once (those it is walking
// and those of letters waiting to be opened).
constexpr std::size_t kDirectories = 32;
// Below this open-file limit, read ahead does not start.
constexpr std::size_t kLeastOpenFiles = 256;
// Whether the build has read ahead (QELM_READ_AHEAD).
#ifdef QELM_NO_READ_AHEAD
constexpr bool kBuilt = false;
#else
constexpr bool kBuilt = true;
#endif

// A directory of read ahead's own walk, shared by the letters found in it;
// counted while it is open.
struct AheadDirectory {
    AheadDirectory(Directory d, DirectoryKey k, std::atomic<std::size_t>& count)
        : directory(std::move(d)), key(k), open(count) {
        ++open;
    }
    ~AheadDirectory() { --open; }
    AheadDirectory(const AheadDirectory&) = delete;
    AheadDirectory& operator=(const AheadDirectory&) = delete;

    Directory directory;
    DirectoryKey key;
    std::atomic<std::size_t>& open;
};

// A letter that read ahead expects the walk to reach.
struct Letter {
    std::shared_ptr<AheadDirectory> directory;
    std::string name;
    std::int64_t number = 0;  // in the order of read ahead's walk
    std::uint64_t bytes = 0;   // asked for
};

// A letter being opened, one per opener.
struct Opening {
    DirectoryKey directory;
    std::string name;
    bool busy = false;
};

}  // namespace

struct ReadAhead::State {
    std::mutex mutex;
    std::condition_variable walkerWait;   // room ahead, or stop
    std::condition_variable openerWait;   // a letter to open, room, or stop
    std::condition_variable reachedWait;  // an opener let go of a letter

    // Read ahead numbers the letters it lists in the order of its walk, and
    // counts the letters the walk reaches; when the walk reaches a letter
    // that read ahead listed, the two are lined up again (they differ where
    // the tree changed between the two listings).
    std::int64_t numbered = 0;  // letters listed so far
    std::int64_t reachedCount = 0;
    std::int64_t offset = 0;     // number minus count, as last seen
    std::int64_t reached = -1;   // the number of the walk's letter

    // Letters to be asked for, in order, all after the walk's letter; when
    // the cache holds what read ahead looks at, only a few (see kProbeEvery).
    std::deque<Letter> letters;
    std::size_t untaken = 0;       // index of the first letter no opener took
    std::uint64_t bytesAhead = 0;  // asked for and not yet reached
    std::atomic<std::size_t> directoriesOpen{0};

    // The letter the walk is at, which no opener may open.
    DirectoryKey currentDirectory;
    std::string currentName;
    bool atLetter = false;

    std::vector<Opening> opening;
    bool walkDone = false;
    bool stop = false;
    bool walkerWaiting = false;
    std::size_t openersWaiting = 0;
    std::size_t cachedInARow = 0;
    bool uncachedSeen = false;
    bool retire = false;

    std::vector<std::thread> threads;
};

namespace {

bool Matches(const Letter& letter, const DirectoryKey& key, const std::string& name) {
    return letter.directory->key == key && letter.name == name;
}

std::shared_ptr<AheadDirectory> Hold(ReadAhead::State& state, Directory directory) {
    DirectoryKey key;
    if (!directory || !IdentifyDirectory(directory, key)) return nullptr;
    return std::make_shared<AheadDirectory>(std::move(directory), key, state.directoriesOpen);
}

// Waits until read ahead may hold one more directory. False when it stops.
bool WaitForDirectoryRoom(ReadAhead::State& state) {
    std::unique_lock lock(state.mutex);
    if (state.untaken < state.letters.size() && state.openersWaiting > 0) state.openerWait.notify_all();
    // Directories are let go of by the walk's progress, without a signal:
    // looked at again every few milliseconds.
    while (!state.stop && state.directoriesOpen.load() >= kDirectories)
        state.walkerWait.wait_for(lock, std::chrono::milliseconds(5));
    return !state.stop;
}

// Numbers the letters of one directory, in order, and adds those to be
// asked for, waiting while read ahead is as far ahead as it may be. False
// when it stops.
bool AddLetters(ReadAhead::State& state, const std::shared_ptr<AheadDirectory>& directory,
                std::vector<std::string>& names) {
    std::unique_lock lock(state.mutex);
    for (std::string& name : names) {
        const std::int64_t number = state.numbered++;
        if (number <= state.reached) continue;  // the walk was there first
        if (number - state.reached > static_cast<std::int64_t>(kLettersAhead)) {
            if (state.openersWaiting > 0 && state.untaken < state.letters.size()) state.openerWait.notify_one();
            state.walkerWaiting = true;
            state.walkerWait.wait(lock, [&] {
                return state.stop || number - state.reached <= static_cast<std::int64_t>(kLettersAhead);
            });
            state.walkerWaiting = false;
            if (state.stop) return false;
            if (number <= state.reached) continue;
        }
        if (state.cachedInARow >= kCachedInARow && number % kProbeEvery != 0) continue;
        state.letters.push_back(Letter{directory, std::move(name), number});
    }
    names.clear();
    // One opener is woken; it wakes the next while letters are left.
    if (state.openersWaiting > 0 && state.untaken < state.letters.size()) state.openerWait.notify_one();
    return !state.stop;
}

// The walk of read ahead: the walk's own order and rules (names beginning
// with "." skipped, links and special files left alone), through
// descriptors of its own.
void WalkAhead(ReadAhead::State& state, Directory root) {
    struct Level {
        std::shared_ptr<AheadDirectory> directory;
        std::vector<DirectoryEntry> entries;
        std::size_t next = 0;
    };
    std::vector<Level> levels;
    // Each directory once, as the walk does (a directory moved meanwhile
    // into one not yet entered is not listed again).
    std::unordered_set<DirectoryKey, DirectoryKeyHash> entered;
    if (auto top = Hold(state, std::move(root))) {
        entered.insert(top->key);
        levels.push_back(Level{std::move(top), {}});
    }
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.entries.size()) {
            level.next = 0;
            if (ListDirectoryPart(level.directory->directory, level.entries)) continue;
            levels.pop_back();
            continue;
        }
        // The letters up to the next subdirectory go over together.
        std::vector<std::string> names;
        while (level.next < level.entries.size() && level.entries[level.next].kind != EntryKind::Directory) {
            const DirectoryEntry& entry = level.entries[level.next++];
            if (entry.kind == EntryKind::File && !entry.name.empty() && entry.name.front() != '.')
                names.push_back(std::move(level.entries[level.next - 1].name));
        }
        if (!names.empty() && !AddLetters(state, level.directory, names)) return;
        if (level.next == level.entries.size()) continue;
        const DirectoryEntry& entry = level.entries[level.next++];
        if (entry.name.empty() || entry.name.front() == '.') continue;
        if (!WaitForDirectoryRoom(state)) return;
        auto child = Hold(state, OpenSubdirectory(level.directory->directory, entry.name));
        if (!child || !entered.insert(child->key).second) continue;
        // `level` and `entry` are not used again: push_back may move them.
        levels.push_back(Level{std::move(child), {}});
    }
}

void Walker(ReadAhead::State& state, Directory root) {
    try {
        WalkAhead(state, std::move(root));
    } catch (...) {
        // Out of memory: read ahead ends; the walk goes on without it.
    }
    std::lock_guard lock(state.mutex);
    state.walkDone = true;
    state.openerWait.notify_all();
}

// Whether the file cache holds the first `bytes` of the open file. Asked
// without reading the file, so that read ahead changes no access time and
// gives no access event to a watcher: cachestat (Linux 6.5), else mincore
// on a mapping that is never touched.
bool InCache(int fd, std::size_t bytes) {
    static const long kPage = ::sysconf(_SC_PAGESIZE);
    const std::size_t pages = (bytes + static_cast<std::size_t>(kPage) - 1) / static_cast<std::size_t>(kPage);
    struct {
        std::uint64_t offset, length;
    } range{0, bytes};
    struct {
        std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
    } counts{};
    constexpr long kCachestat = 451;  // the same number on every architecture
    if (::syscall(kCachestat, fd, &range, &counts, 0) == 0) return counts.cached >= pages;
    void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return false;
    std::vector<unsigned char> resident(pages);
    const bool all = ::mincore(map, bytes, resident.data()) == 0 &&
                     std::all_of(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; });
    ::munmap(map, bytes);
    return all;
}

// PrefetchFile on a descriptor. `cached` tells whether the file's data was
// found in the file cache already, in which case nothing is asked for.
std::size_t Prefetch(int dirfd, const std::string& name, std::size_t maxBytes, bool& cached) {
    cached = false;
    // The entry is looked at before it is opened, so that nothing but a
    // regular file is ever opened here; O_NOFOLLOW and O_NONBLOCK cover an
    // entry swapped meanwhile (a link fails, a FIFO or device does not wait),
    // and the open file must be the file that was looked at.
    struct stat entry {};
    if (::fstatat(dirfd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(entry.st_mode) ||
        entry.st_size <= 0)
        return 0;
    Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return 0;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != entry.st_dev ||
        opened.st_ino != entry.st_ino || opened.st_size <= 0)
        return 0;
    const std::size_t bytes = std::min(static_cast<std::size_t>(opened.st_size), maxBytes);
    if (InCache(fd.get(), bytes)) {
        cached = true;
        return 0;
    }
    if (::posix_fadvise(fd.get(), 0, static_cast<off_t>(bytes), POSIX_FADV_WILLNEED) != 0) return 0;
    return bytes;
}

void Opener(ReadAhead::State& state, std::size_t slot) {
    std::unique_lock lock(state.mutex);
    Opening& opening = state.opening[slot];
    for (;;) {
        ++state.openersWaiting;
        state.openerWait.wait(lock, [&] {
            return state.stop || (state.untaken < state.letters.size() && state.bytesAhead < kBytesAhead) ||
                   (state.walkDone && state.untaken >= state.letters.size());
        });
        --state.openersWaiting;
        if (state.stop || state.untaken >= state.letters.size()) return;
        const Letter& letter = state.letters[state.untaken++];
        // Where letters are left, another opener takes the next.
        if (state.openersWaiting > 0 && state.untaken < state.letters.size()) state.openerWait.notify_one();
        // The walk's current letter is never opened here.
        if (state.atLetter && Matches(letter, state.currentDirectory, state.currentName)) continue;
        opening.directory = letter.directory->key;
        opening.name = letter.name;
        opening.busy = true;
        const std::shared_ptr<AheadDirectory> directory = letter.directory;
        const std::int64_t number = letter.number;
        lock.unlock();
        std::size_t bytes = 0;
        bool cached = false;
        try {
            bytes = Prefetch(DirectoryDescriptor(directory->directory), opening.name, kBytesPerLetter, cached);
        } catch (...) {
        }
        lock.lock();
        opening.busy = false;
        state.cachedInARow = cached ? state.cachedInARow + 1 : 0;
        state.uncachedSeen = state.uncachedSeen || !cached;
        if (!state.uncachedSeen && state.cachedInARow >= kAllCachedToRetire) state.retire = true;
        // Counted ahead until the walk reaches the letter, unless it did.
        const auto at = std::lower_bound(state.letters.begin(), state.letters.end(), number,
                                         [](const Letter& l, std::int64_t n) { return l.number < n; });
        if (bytes > 0 && at != state.letters.end() && at->number == number) {
            at->bytes = bytes;
            state.bytesAhead += bytes;
        }
        state.reachedWait.notify_all();
    }
}

// Forgets the letters up to the walk's letter.
void Pass(ReadAhead::State& state) {
    while (!state.letters.empty() && state.letters.front().number <= state.reached) {
        state.bytesAhead -= std::min(state.bytesAhead, state.letters.front().bytes);
        state.letters.pop_front();
        if (state.untaken > 0) --state.untaken;
    }
}

void Halt(ReadAhead::State& state) {
    {
        std::lock_guard lock(state.mutex);
        state.stop = true;
        state.walkerWait.notify_all();
        state.openerWait.notify_all();
    }
    for (std::thread& thread : state.threads) thread.join();
    state.threads.clear();
}

}  // namespace

ReadAhead::ReadAhead() = default;
ReadAhead::ReadAhead(std::unique_ptr<State> state) : state_(std::move(state)) {}
ReadAhead::~ReadAhead() {
    if (state_) Halt(*state_);
}
ReadAhead::ReadAhead(ReadAhead&&) noexcept = default;
ReadAhead& ReadAhead::operator=(ReadAhead&& other) noexcept {
    if (this != &other) {
        if (state_) Halt(*state_);
        state_ = std::move(other.state_);
    }
    return *this;
}
ReadAhead::operator bool() const { return state_ != nullptr; }

ReadAhead StartReadAhead(const Directory& root) {
    if (!kBuilt || !root || MaxOpenDirectories() < kLeastOpenFiles) return ReadAhead();
    // A descriptor of its own on the root: the walk's descriptor shares its
    // position in the listing with every duplicate.
    Directory own = OpenSubdirectory(root, ".");
    if (!own) return ReadAhead();
    try {
        ReadAhead ahead(std::make_unique<ReadAhead::State>());
        ReadAhead::State& state = ahead.state();
        state.opening.resize(kOpeners);
        // Once a thread runs, the destructor of `ahead` ends it.
        state.threads.emplace_back(Walker, std::ref(state), std::move(own));
        for (std::size_t i = 0; i < kOpeners; ++i) state.threads.emplace_back(Opener, std::ref(state), i);
        return ahead;
    } catch (...) {
        // No threads to be had: the walk goes on without read ahead.
        return ReadAhead();
    }
}

void ReachFile(ReadAhead& ahead, const Directory& directory, const std::string& name) {
    if (!ahead) return;
    ReadAhead::State& state = ahead.state();
    DirectoryKey key;
    if (!IdentifyDirectory(directory, key)) key = DirectoryKey{};
    std::unique_lock lock(state.mutex);
    if (state.retire) {
        lock.unlock();
        StopReadAhead(ahead);
        return;
    }
    // Where is the walk in read ahead's order? At the number its count
    // gives, unless a letter near there is the walk's letter itself.
    const std::int64_t count = state.reachedCount++;
    std::int64_t number = count + state.offset;
    for (const Letter& letter : state.letters) {
        if (letter.number > number + kLineUp) break;
        if (Matches(letter, key, name)) {
            number = letter.number;
            state.offset = number - count;
            break;
        }
    }
    const bool wasFull = state.bytesAhead >= kBytesAhead;
    state.reached = std::max(state.reached, number);
    Pass(state);
    state.currentDirectory = key;
    state.currentName = name;
    state.atLetter = true;
    // An opener that has this very letter open is let finish first.
    state.reachedWait.wait(lock, [&] {
        return std::none_of(state.opening.begin(), state.opening.end(),
                            [&](const Opening& o) { return o.busy && o.directory == key && o.name == name; });
    });
    if (state.walkerWaiting && state.numbered - state.reached <= static_cast<std::int64_t>(kLettersAhead / 2))
        state.walkerWait.notify_one();
    if (wasFull && state.bytesAhead < kBytesAhead && state.openersWaiting > 0) state.openerWait.notify_all();
}

std::size_t ReadAheadDescriptors(const ReadAhead& ahead) {
    // Its directories, a listing and the letters being opened.
    return ahead ? kDirectories + 1 + kOpeners : 0;
}

void StopReadAhead(ReadAhead& ahead) { ahead = ReadAhead(); }

std::size_t PrefetchFile(const Directory& directory, const std::string& name, std::size_t maxBytes) {
    bool cached = false;
    return directory ? Prefetch(DirectoryDescriptor(directory), name, maxBytes, cached) : 0;
}

}  // namespace platform
