// readall-win32 DIR: readall's work as a bare Win32 program, for the Windows
// build under Wine. Walks the tree below DIR as the program does (each
// directory listed in full, depth first, names beginning with "." left out)
// with FindFirstFileA and FindNextFileA, and opens (CreateFileA), reads to
// the end (ReadFile) and closes (CloseHandle) every letter. Prints the number
// of letters and bytes read.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::uint64_t Files = 0;
std::uint64_t Bytes = 0;
char Buffer[1 << 16];

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "readall-win32: %s: error %lu\n", what.c_str(), ::GetLastError());
    std::exit(1);
}

void ReadLetter(const std::string& path) {
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) Die(path);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, Buffer, sizeof Buffer, &got, nullptr)) Die(path);
        if (got == 0) break;
        Bytes += got;
    }
    if (!::CloseHandle(file)) Die(path);
    ++Files;
}

void Walk(const std::string& directory) {
    std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
    WIN32_FIND_DATAA entry{};
    HANDLE search = ::FindFirstFileA((directory + "\\*.*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) Die(directory);
    do {
        if (entry.cFileName[0] == '.') continue;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;
        entries.emplace_back(entry.cFileName, (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    } while (::FindNextFileA(search, &entry));
    ::FindClose(search);
    for (const auto& [name, isDirectory] : entries) {
        const std::string path = directory + "\\" + name;
        if (isDirectory) Walk(path);
        else ReadLetter(path);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: readall-win32 DIR\n");
        return 2;
    }
    Walk(argv[1]);
    std::printf("files %llu bytes %llu\n", static_cast<unsigned long long>(Files),
                static_cast<unsigned long long>(Bytes));
    return 0;
}
