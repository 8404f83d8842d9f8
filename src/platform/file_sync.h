// Syncs of files started without waiting for them (POSIX; internal to
// platform/, used by spool_file_posix.cpp). A few threads of the program's
// own flush the files handed to them, so that the disk is given many syncs
// at once and commits them together while the run goes on.
#pragma once

#include <cstddef>
#include <memory>

namespace platform {

// One file's sync, from its start until it is waited for. Destroying it
// waits for a sync still running, so that its descriptor may be closed.
class FileSync {
public:
    struct State;
    FileSync();
    ~FileSync();
    FileSync(FileSync&&) noexcept;
    FileSync& operator=(FileSync&&) noexcept;
    FileSync(const FileSync&) = delete;
    FileSync& operator=(const FileSync&) = delete;

    // True from StartFileSync until WaitForFileSync.
    explicit operator bool() const { return state_ != nullptr; }
    std::shared_ptr<State>& state() { return state_; }

private:
    std::shared_ptr<State> state_;
};

// Starts flushing the file open as `fd` to stable storage (fsync) without
// waiting; `fd` must stay open until the sync has been waited for. Where no
// thread can be started, syncs at once.
FileSync StartFileSync(int fd);

// Waits until the sync has completed: 0, or the errno of its failure.
int WaitForFileSync(FileSync& sync);

// Closes `fd` on one of the threads, without waiting; at once when many
// closes are waiting already. For the last descriptor of a removed file,
// whose close frees its blocks and may wait for the file system's journal
// while syncs are committing it.
void CloseInBackground(int fd);

// The most descriptors that CloseInBackground holds at once: fewer where the
// open-file limit is low, so that the walk keeps room for its own.
std::size_t MaxClosingInBackground();

}  // namespace platform
