// Syncs started without waiting: a small pool of threads that call fsync.
// io_uring's IORING_OP_FSYNC was measured as well: the kernel runs it in
// worker threads of its own, and it was no faster at any depth, while it is
// turned off on many systems (kernel.io_uring_disabled, container seccomp
// profiles); threads need no further library.
#include "platform/file_sync.h"

#include "platform/directory.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

struct FileSync::State {
    int fd = -1;
    bool closeOnly = false;  // a close that nobody waits for
    bool done = false;
    int error = 0;
};

namespace {

// Threads are started as syncs wait for one, so there are never more than
// the syncs in flight at once; this bounds them beyond any window in use.
constexpr int kSyncThreads = 64;

struct Pool {
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable finished;
    std::deque<std::shared_ptr<FileSync::State>> queue;
    int threads = 0;
    int idle = 0;
    int closing = 0;  // closes queued or running
};

// Made once and never destroyed: its threads wait on it until the process
// ends.
Pool& ThePool() {
    static Pool* const pool = new Pool;
    return *pool;
}

int SyncNow(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

void Serve(Pool& pool) {
    for (;;) {
        std::shared_ptr<FileSync::State> job;
        {
            std::unique_lock lock(pool.mutex);
            ++pool.idle;
            pool.work.wait(lock, [&pool] { return !pool.queue.empty(); });
            --pool.idle;
            job = std::move(pool.queue.front());
            pool.queue.pop_front();
        }
        if (job->closeOnly) {
            ::close(job->fd);
            std::lock_guard lock(pool.mutex);
            --pool.closing;
            continue;
        }
        const int error = SyncNow(job->fd);
        {
            std::lock_guard lock(pool.mutex);
            job->error = error;
            job->done = true;
        }
        pool.finished.notify_all();
    }
}

}  // namespace

FileSync::FileSync() = default;
FileSync::FileSync(FileSync&&) noexcept = default;
FileSync& FileSync::operator=(FileSync&& other) noexcept {
    if (this != &other) {
        if (state_) WaitForFileSync(*this);
        state_ = std::move(other.state_);
    }
    return *this;
}
FileSync::~FileSync() {
    if (state_) WaitForFileSync(*this);
}

namespace {

// A thread more while every one is busy, up to the pool's size; false when
// the pool has none. Called with the pool's mutex held.
bool HaveThread(Pool& pool) {
    if (pool.idle <= static_cast<int>(pool.queue.size()) && pool.threads < kSyncThreads) {
        try {
            std::thread(Serve, std::ref(pool)).detach();
            ++pool.threads;
        } catch (const std::system_error&) {
            // No thread to be had: the pool goes on with those it has.
        }
    }
    return pool.threads > 0;
}

}  // namespace

FileSync StartFileSync(int fd) {
    FileSync sync;
    auto state = std::make_shared<FileSync::State>();
    state->fd = fd;
    Pool& pool = ThePool();
    {
        std::lock_guard lock(pool.mutex);
        if (!HaveThread(pool)) {
            state->error = SyncNow(fd);
            state->done = true;
        } else {
            pool.queue.push_back(state);
        }
    }
    pool.work.notify_one();
    sync.state() = std::move(state);
    return sync;
}

void CloseInBackground(int fd) {
    if (fd < 0) return;
    auto state = std::make_shared<FileSync::State>();
    state->fd = fd;
    state->closeOnly = true;
    Pool& pool = ThePool();
    {
        std::lock_guard lock(pool.mutex);
        // Each waiting close holds a descriptor: no more than the threads,
        // nor than the walk leaves room for.
        if (pool.closing >= static_cast<int>(MaxClosingInBackground()) || !HaveThread(pool)) {
            state.reset();
        } else {
            ++pool.closing;
            pool.queue.push_back(state);
        }
    }
    if (!state) {
        ::close(fd);
        return;
    }
    pool.work.notify_one();
}

std::size_t MaxClosingInBackground() {
    return std::min<std::size_t>(kSyncThreads, MaxOpenDirectories() / 16);
}

int WaitForFileSync(FileSync& sync) {
    const std::shared_ptr<FileSync::State> state = std::move(sync.state());
    if (!state) return 0;
    Pool& pool = ThePool();
    std::unique_lock lock(pool.mutex);
    pool.finished.wait(lock, [&state] { return state->done; });
    return state->error;
}

}  // namespace platform
