// readpar [--threads N] DIR: what the disk gives when asked for everything
// at once. N threads walk the tree below DIR together (directories and
// letters taken from one shared stack, in no particular order) and open,
// read to the end and close every letter. The same letters as readall
// (names beginning with "." left out, links and special files left alone);
// prints the number of letters and bytes read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tree.h"

namespace {

constexpr const char* kTool = "readpar";

// An open directory, shared by the letters found in it.
struct Dir {
    explicit Dir(int descriptor) : fd(descriptor) {}
    ~Dir() { ::close(fd); }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    int fd;
};

struct Task {
    std::shared_ptr<Dir> dir;  // the directory itself, or the letter's
    std::string name;          // empty for a directory
};

std::mutex Mutex;
std::condition_variable Changed;
std::vector<Task> Stack;
int Busy = 0;
std::uint64_t Files = 0, Bytes = 0;

void ListInto(const std::shared_ptr<Dir>& dir, std::vector<Task>& found) {
    DIR* listing = ::fdopendir(::dup(dir->fd));
    if (listing == nullptr) bench::Die(kTool, "fdopendir");
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(dir->fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) bench::Die(kTool, entry->d_name);
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            const int child = ::openat(dir->fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) bench::Die(kTool, entry->d_name);
            found.push_back({std::make_shared<Dir>(child), ""});
        } else if (type == DT_REG) {
            found.push_back({dir, entry->d_name});
        }
    }
    if (errno != 0) bench::Die(kTool, "readdir");
    ::closedir(listing);
}

void Work() {
    std::vector<char> buffer(1 << 16);
    std::uint64_t files = 0, bytes = 0;
    for (;;) {
        Task task;
        {
            std::unique_lock lock(Mutex);
            Changed.wait(lock, [] { return !Stack.empty() || Busy == 0; });
            if (Stack.empty()) break;
            task = std::move(Stack.back());
            Stack.pop_back();
            ++Busy;
        }
        std::vector<Task> found;
        if (task.name.empty()) {
            ListInto(task.dir, found);
        } else {
            const int fd = ::openat(task.dir->fd, task.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) bench::Die(kTool, task.name);
            for (;;) {
                const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                if (n == 0) break;
                if (n < 0) {
                    if (errno == EINTR) continue;
                    bench::Die(kTool, task.name);
                }
                bytes += static_cast<std::uint64_t>(n);
            }
            ::close(fd);
            ++files;
        }
        std::lock_guard lock(Mutex);
        for (Task& t : found) Stack.push_back(std::move(t));
        --Busy;
        Changed.notify_all();
    }
    std::lock_guard lock(Mutex);
    Files += files;
    Bytes += bytes;
    Changed.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 32;
    if (argc == 4 && std::strcmp(argv[1], "--threads") == 0) {
        threads = std::atoi(argv[2]);
        argv += 2;
        argc -= 2;
    }
    if (argc != 2 || threads < 1) {
        std::fprintf(stderr, "usage: readpar [--threads N] DIR\n");
        return 2;
    }
    Stack.push_back({std::make_shared<Dir>(bench::OpenRoot(kTool, argv[1])), ""});
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back(Work);
    for (auto& thread : pool) thread.join();
    std::printf("files %llu bytes %llu\n", static_cast<unsigned long long>(Files),
                static_cast<unsigned long long>(Bytes));
    return 0;
}
