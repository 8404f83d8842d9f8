// Whole runs of the corrector over spools whose names and holders a hostile
// mail user chooses. A Windows program: it makes the spool with the wide
// API, writes qelm.INI into the Windows directory, runs the corrector given
// as its argument, and checks the spool and a folder beside it byte for
// byte. It runs under Wine in the test command and, as an administrator, on
// a real Windows machine (see the README).
#include <gtest/gtest.h>
#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

std::wstring Corrector;  // the program under test, from the command line

// The terminator block that every corrected letter ends with.
const std::string kBlock = "\r\n\r\n.\r\n\r\n";
// A letter that needs correcting, and what it becomes.
const std::string kOpenLetter = "Subject: hi\nbody";
const std::string kCorrected = "Subject: hi\r\nbody\r\n" + kBlock;
const std::string kTerminated = "Subject: hi\r\n\r\n.\r\n\r\n";

std::wstring Long(const std::wstring& path) { return L"\\\\?\\" + path; }

// Files and folders by their exact names: \\?\ paths, so that trailing dots
// and spaces and device names are names like any other.
void WriteBytes(const std::wstring& path, const std::string& bytes) {
    HANDLE file = ::CreateFileW(Long(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "cannot create a file, error " << ::GetLastError();
    DWORD written = 0;
    ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    ::CloseHandle(file);
}

std::string ReadBytes(const std::wstring& path) {
    HANDLE file = ::CreateFileW(Long(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got != 0) bytes.append(buffer, got);
    ::CloseHandle(file);
    return bytes;
}

void MakeDir(const std::wstring& path) { ::CreateDirectoryW(Long(path).c_str(), nullptr); }

void SetAge(const std::wstring& path, int hours) {
    HANDLE file = ::CreateFileW(Long(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER time{{now.dwLowDateTime, now.dwHighDateTime}};
    time.QuadPart -= static_cast<unsigned long long>(hours) * 3600ull * 10'000'000ull;
    const FILETIME then{time.LowPart, time.HighPart};
    ::SetFileTime(file, nullptr, nullptr, &then);
    ::CloseHandle(file);
}

// Every file below `path`, by its path relative to it, with its bytes.
void Collect(const std::wstring& path, const std::wstring& relative, std::map<std::wstring, std::string>& files) {
    WIN32_FIND_DATAW entry{};
    HANDLE search = ::FindFirstFileExW(Long(path + L"\\*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                       nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            Collect(path + L"\\" + name, relative + name + L"\\", files);
        else
            files[relative + name] = ReadBytes(path + L"\\" + name);
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
}

std::map<std::wstring, std::string> Contents(const std::wstring& path) {
    std::map<std::wstring, std::string> files;
    Collect(path, L"", files);
    return files;
}

void RemoveTree(const std::wstring& path) {
    WIN32_FIND_DATAW entry{};
    HANDLE search = ::FindFirstFileExW(Long(path + L"\\*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                       nullptr, 0);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring child = path + L"\\" + name;
            ::SetFileAttributesW(Long(child).c_str(), FILE_ATTRIBUTE_NORMAL);
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
                RemoveTree(child);
            else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                ::RemoveDirectoryW(Long(child).c_str());
            else
                ::DeleteFileW(Long(child).c_str());
        } while (::FindNextFileW(search, &entry));
        ::FindClose(search);
    }
    ::RemoveDirectoryW(Long(path).c_str());
}

struct CorrectorRun {
    DWORD exitCode = ~DWORD{0};
    std::string out;
};

// Runs the corrector and collects its standard output.
CorrectorRun RunCorrector() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    CorrectorRun run;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return run;
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    std::wstring command = L"\"" + Corrector + L"\"";
    const BOOL started = ::CreateProcessW(Corrector.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                          nullptr, &startup, &process);
    ::CloseHandle(writeEnd);
    if (started) {
        char buffer[4096];
        DWORD got = 0;
        while (::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got != 0) run.out.append(buffer, got);
        ::WaitForSingleObject(process.hProcess, INFINITE);
        ::GetExitCodeProcess(process.hProcess, &run.exitCode);
        ::CloseHandle(process.hProcess);
        ::CloseHandle(process.hThread);
    }
    ::CloseHandle(readEnd);
    return run;
}

std::string Counts(int found, int corrected) {
    return "Files found: " + std::to_string(found) + "\r\nFiles corrected: " + std::to_string(corrected) + "\r\n";
}

std::string Printable(const std::wstring& name) {
    std::string text;
    for (const wchar_t c : name) {
        char hex[12];
        if (c >= 0x20 && c < 0x7F) text += static_cast<char>(c);
        else std::snprintf(hex, sizeof hex, "<U+%04X>", static_cast<unsigned>(c)), text += hex;
    }
    return text;
}

// A fresh folder per test in the temporary directory: the spool (with its
// Users folder) and, beside it, a folder outside the spool; qelm.INI in the
// Windows directory names the spool. Removed afterwards.
class SpoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = std::string("qelm-") + info->name() + "-" + std::to_string(::GetACP());
        root_ = std::wstring(temp) + std::wstring(name.begin(), name.end());
        RemoveTree(root_);
        MakeDir(root_);
        MakeDir(root_ + L"\\spool");
        MakeDir(Users());
        // What a name leading out of the spool would reach.
        MakeDir(root_ + L"\\outside");
        WriteBytes(root_ + L"\\outside\\secret.txt", "0123456789");
        WriteBytes(root_ + L"\\outside\\prog.exe", "MZ\x90\x00program");
        outside_ = Contents(root_ + L"\\outside");

        wchar_t windows[MAX_PATH];
        ::GetWindowsDirectoryW(windows, MAX_PATH);
        ini_ = std::wstring(windows) + L"\\qelm.INI";
        const std::wstring spool = root_ + L"\\spool\\";
        char ansi[4 * MAX_PATH];
        const int length = ::WideCharToMultiByte(CP_ACP, 0, spool.c_str(), -1, ansi, sizeof ansi, nullptr, nullptr);
        ASSERT_GT(length, 1);
        WriteBytes(ini_, "[Server]\r\nSpool Path=" + std::string(ansi) + "\r\n");
    }
    void TearDown() override {
        ::DeleteFileW(ini_.c_str());
        if (!HasFailure()) RemoveTree(root_);
    }

    std::wstring Users(const std::wstring& relative = L"") const {
        return root_ + L"\\spool\\Users" + (relative.empty() ? L"" : L"\\" + relative);
    }
    // The folder outside the spool, unchanged.
    void ExpectOutsideUnchanged() const { EXPECT_TRUE(Contents(root_ + L"\\outside") == outside_); }
    void ExpectRun(int found, int corrected) const {
        const CorrectorRun run = RunCorrector();
        EXPECT_EQ(run.exitCode, 0u) << run.out;
        EXPECT_TRUE(run.out.ends_with(Counts(found, corrected))) << run.out;
    }

    std::wstring root_;
    std::wstring ini_;
    std::map<std::wstring, std::string> outside_;
};

// Names that a code page's best-fit table, a path parser or a device
// lookup would turn into something else. Each row is one folder's names:
// twins stand side by side.
struct NameRow {
    const char* what;
    std::vector<std::wstring> names;
};

const std::vector<NameRow>& NameRows() {
    static const std::vector<NameRow> rows = {
        // U+FF3C FULLWIDTH REVERSE SOLIDUS best-fits to "\".
        {"fullwidth reverse solidus climbing",
         {L"x\uFF3C..\uFF3C..\uFF3C..\uFF3C..\uFF3Coutside\uFF3Csecret.txt", L"x\uFF3C..\uFF3C..\uFF3C..\uFF3C..\uFF3Coutside"}},
        // U+FF0E FULLWIDTH FULL STOP best-fits to ".".
        {"temporary lookalike", {L"\uFF0Eqelm-corrector-1f4-1-0123456789abcdef", L"\uFF0Eprofile"}},
        {"best-fit lookalikes without twins", {L"\uFF4C\uFF45\uFF54\uFF54\uFF45\uFF52", L"\u0101", L"\u221E"}},
        {"trailing dot", {L"letter."}},
        {"trailing space", {L"letter "}},
        {"fullwidth specials", {L"a\uFF0Ab\uFF02c\uFF1Cd\uFF5Ce\uFF1Af\uFF3Cg"}},
        {"device names", {L"CON", L"con.txt", L"LPT1", L"PRN", L"NUL", L"COM1.msg", L"AUX"}},
        {"twins", {L"letter", L"letter.", L"letter ", L"\uFF4C\uFF45\uFF54\uFF54\uFF45\uFF52"}},
        {"folder twins", {L"sub", L"sub."}},
        {"Cyrillic", {L"\u043F\u0438\u0441\u044C\u043C\u043E"}},
        {"CJK", {L"\u4FE1\u4EF6"}},
        {"emoji", {L"\U0001F4E7 mail"}},
        {"short-name lookalike", {L"LETTER~1", L"letter-long-name"}},
    };
    return rows;
}

TEST_F(SpoolTest, EveryNameIsOneComponentAndEveryLetterIsCorrectedOnce) {
    // Each row twice: its names as letters in one folder, and as folders
    // in another, each holding a letter.
    int letters = 0;
    std::map<std::wstring, std::string> expected;
    for (std::size_t row = 0; row < NameRows().size(); ++row) {
        const std::wstring asLetters = L"L" + std::to_wstring(row);
        const std::wstring asFolders = L"F" + std::to_wstring(row);
        MakeDir(Users(asLetters));
        MakeDir(Users(asFolders));
        for (const std::wstring& name : NameRows()[row].names) {
            WriteBytes(Users(asLetters + L"\\" + name), kOpenLetter);
            expected[L"Users\\" + asLetters + L"\\" + name] = kCorrected;
            MakeDir(Users(asFolders + L"\\" + name));
            WriteBytes(Users(asFolders + L"\\" + name + L"\\letter"), kOpenLetter);
            expected[L"Users\\" + asFolders + L"\\" + name + L"\\letter"] = kCorrected;
            letters += 2;
        }
    }
    ASSERT_EQ(Contents(Users()).size(), static_cast<std::size_t>(letters));  // every name was made as it is

    ExpectRun(letters, letters);
    const auto after = Contents(root_ + L"\\spool");
    for (const auto& [path, bytes] : expected) {
        const auto found = after.find(path);
        EXPECT_TRUE(found != after.end() && found->second == bytes) << Printable(path);
    }
    EXPECT_EQ(after.size(), expected.size());  // nothing else made, nothing left behind
    ExpectOutsideUnchanged();

    // A second run finds every letter terminated.
    ExpectRun(letters, 0);
    EXPECT_TRUE(Contents(root_ + L"\\spool") == after);
    ExpectOutsideUnchanged();
}

TEST_F(SpoolTest, OnlyTheProgramsOwnStaleTemporariesAreRemoved) {
    MakeDir(Users(L"u"));
    const std::wstring own = L"u\\.qelm-corrector-1f4-2-0123456789abcdef";
    WriteBytes(Users(own), "left by a killed run");
    // Lookalikes, as old as the temporary: letters, folders or names of
    // another form, all kept (the letters corrected).
    const std::vector<std::wstring> lookalikes = {
        L"u\\\uFF0Eqelm-corrector-1f4-2-0123456789abcdef",
        L"u\\\uFF0Eqelm-corrector-x\uFF3C..\uFF3C..\uFF3C..\uFF3C..\uFF3Coutside\uFF3Csecret.txt",
    };
    const std::vector<std::wstring> otherForms = {
        L"u\\.qelm-corrector-1f4-5-0123456789ABCDEF",
        L"u\\.qelm-corrector-1f4-2",
        L"u\\.qelm-corrector-1f4-2-0123456789abcdef.txt",
    };
    for (const auto& name : lookalikes) WriteBytes(Users(name), kOpenLetter);
    for (const auto& name : otherForms) WriteBytes(Users(name), "not ours");
    const std::wstring folder = L"u\\.qelm-corrector-1f4-3-0123456789abcdef";
    MakeDir(Users(folder));
    WriteBytes(Users(folder + L"\\inside"), "kept");
    for (const auto& name : lookalikes) SetAge(Users(name), 2);
    for (const auto& name : otherForms) SetAge(Users(name), 2);
    SetAge(Users(own), 2);
    SetAge(Users(folder), 2);
    SetAge(root_ + L"\\outside\\secret.txt", 2);
    outside_ = Contents(root_ + L"\\outside");

    ExpectRun(2, 2);
    EXPECT_EQ(ReadBytes(Users(own)), "<missing>");
    for (const auto& name : lookalikes) EXPECT_EQ(ReadBytes(Users(name)), kCorrected) << Printable(name);
    for (const auto& name : otherForms) EXPECT_EQ(ReadBytes(Users(name)), "not ours") << Printable(name);
    EXPECT_EQ(ReadBytes(Users(folder + L"\\inside")), "kept");
    ExpectOutsideUnchanged();
}

TEST_F(SpoolTest, TemporaryNamesMadeBeforehandAreNoObstacle) {
    // Names of every form the copies had or have, made in advance by a
    // user who guesses: process numbers near this one's and the first
    // sequence numbers (the corrector's own number cannot be known before it
    // starts). The run draws names until one is free.
    MakeDir(Users(L"u"));
    WriteBytes(Users(L"u\\letter"), kOpenLetter);
    const DWORD pid = ::GetCurrentProcessId();
    int made = 0;
    for (DWORD p = pid - 32; p < pid + 32; p += 4) {
        for (int n = 1; n <= 110; ++n) {
            wchar_t name[64];
            std::swprintf(name, 64, L"u\\.qelm-corrector-%lx-%x", static_cast<unsigned long>(p), n);
            WriteBytes(Users(name), "");
            ++made;
            if (n > 2) continue;
            std::swprintf(name, 64, L"u\\.qelm-corrector-%lx-%x-0000000000000000", static_cast<unsigned long>(p), n);
            WriteBytes(Users(name), "");
            ++made;
        }
    }
    ExpectRun(1, 1);
    EXPECT_EQ(ReadBytes(Users(L"u\\letter")), kCorrected);
    EXPECT_EQ(Contents(Users(L"u")).size(), static_cast<std::size_t>(made + 1));
}

// Another program holding a letter open in each share mode.
TEST_F(SpoolTest, LettersHeldByOthersAreLeftAndTheRunGoesOn) {
    struct Holder {
        const wchar_t* name;
        DWORD access;
        DWORD share;
        bool replaceable;  // whether Windows may replace the letter under this holder
    };
    const DWORD read = FILE_SHARE_READ;
    const DWORD write = FILE_SHARE_WRITE;
    const DWORD remove = FILE_SHARE_DELETE;
    const Holder holders[] = {
        {L"reader-share-none", GENERIC_READ, 0, false},
        {L"reader-share-read", GENERIC_READ, read, false},
        {L"reader-share-read-write", GENERIC_READ, read | write, false},
        {L"reader-share-read-delete", GENERIC_READ, read | remove, true},
        {L"reader-share-all", GENERIC_READ, read | write | remove, true},
        {L"writer-share-read", GENERIC_WRITE, read, false},
        {L"writer-share-all", GENERIC_WRITE, read | write | remove, false},
    };
    MakeDir(Users(L"u"));
    WriteBytes(Users(L"u\\free"), kOpenLetter);
    std::vector<HANDLE> handles;
    for (const Holder& holder : holders) {
        for (const wchar_t* kind : {L"-open", L"-terminated"}) {
            const std::wstring name = Users(L"u\\") + holder.name + kind;
            WriteBytes(name, std::wstring(kind) == L"-open" ? kOpenLetter : kTerminated);
            HANDLE handle = ::CreateFileW(Long(name).c_str(), holder.access, holder.share, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(handle, INVALID_HANDLE_VALUE);
            handles.push_back(handle);
        }
    }
    const CorrectorRun run = RunCorrector();
    for (HANDLE handle : handles) ::CloseHandle(handle);
    EXPECT_EQ(run.exitCode, 0u) << run.out;
    int corrected = 1;
    EXPECT_EQ(ReadBytes(Users(L"u\\free")), kCorrected);
    for (const Holder& holder : holders) {
        const std::string open = ReadBytes(Users(L"u\\") + holder.name + L"-open");
        EXPECT_EQ(ReadBytes(Users(L"u\\") + holder.name + L"-terminated"), kTerminated) << Printable(holder.name);
        // Replaced only where Windows lets a letter be replaced under a
        // reader that shares deletion (NTFS on Windows 10; never on Wine).
        if (holder.replaceable) {
            EXPECT_TRUE(open == kOpenLetter || open == kCorrected) << Printable(holder.name);
            if (open == kCorrected) ++corrected;
        } else {
            EXPECT_EQ(open, kOpenLetter) << Printable(holder.name);
        }
    }
    EXPECT_TRUE(run.out.ends_with(Counts(1 + 2 * static_cast<int>(std::size(holders)), corrected))) << run.out;
    EXPECT_EQ(Contents(Users(L"u")).size(), 1 + 2 * std::size(holders));  // no copy left behind

    // Let go, every letter is corrected by the next run.
    ExpectRun(1 + 2 * static_cast<int>(std::size(holders)), 1 + static_cast<int>(std::size(holders)) - corrected);
}

// Directories made and removed relative to their parent's handle, so that
// no path is ever formed: a tree far deeper than any path may be long.
HANDLE OpenRelative(HANDLE parent, const std::wstring& name, ULONG disposition, bool directory,
                    ACCESS_MASK extra = 0) {
    UNICODE_STRING text{};
    text.Buffer = const_cast<PWSTR>(name.data());
    text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES object{};
    InitializeObjectAttributes(&object, &text, 0, parent, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    const ACCESS_MASK access =
        (directory ? FILE_LIST_DIRECTORY | FILE_TRAVERSE : GENERIC_READ | GENERIC_WRITE | DELETE) | extra;
    const NTSTATUS status = ::NtCreateFile(&handle, access | SYNCHRONIZE, &object, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                                           (directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE) |
                                               FILE_SYNCHRONOUS_IO_NONALERT,
                                           nullptr, 0);
    return status >= 0 ? handle : nullptr;
}

std::string ReadHandle(HANDLE file) {
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got != 0) bytes.append(buffer, got);
    return bytes;
}

// A chain of `depth` folders named `name` below Users\deep, a letter and a
// terminated letter at its bottom; checks them after two runs and removes
// the chain again. The chain is held open by handles that share everything
// and ask no deletion, so that the corrector may hold each folder as it
// would any other.
void DeepChain(const std::wstring& users, std::size_t depth, const std::wstring& name,
               const std::function<void(int, int)>& run) {
    MakeDir(users + L"\\deep");
    HANDLE top = ::CreateFileW(Long(users + L"\\deep").c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(top, INVALID_HANDLE_VALUE);
    std::vector<HANDLE> chain{top};
    for (std::size_t level = 0; level < depth; ++level) {
        HANDLE next = OpenRelative(chain.back(), name, FILE_CREATE, true);
        ASSERT_NE(next, nullptr) << "level " << level;
        chain.push_back(next);
    }
    for (const wchar_t* letter : {L"letter", L"terminated"}) {
        HANDLE file = OpenRelative(chain.back(), letter, FILE_CREATE, false);
        ASSERT_NE(file, nullptr);
        const std::string& bytes = std::wstring(letter) == L"letter" ? kOpenLetter : kTerminated;
        DWORD written = 0;
        ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        ::CloseHandle(file);
    }

    run(2, 1);
    run(2, 0);
    // Removed from the bottom up, each through its parent.
    for (const wchar_t* letter : {L"letter", L"terminated"}) {
        HANDLE file = OpenRelative(chain.back(), letter, FILE_OPEN, false);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(ReadHandle(file), std::wstring(letter) == L"letter" ? kCorrected : kTerminated);
        FILE_DISPOSITION_INFO remove{TRUE};
        ::SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove);
        ::CloseHandle(file);
    }
    while (chain.size() > 1) {
        ::CloseHandle(chain.back());
        chain.pop_back();
        HANDLE doomed = OpenRelative(chain.back(), name, FILE_OPEN, true, DELETE);
        FILE_DISPOSITION_INFO remove{TRUE};
        if (doomed != nullptr) ::SetFileInformationByHandle(doomed, FileDispositionInfo, &remove, sizeof remove);
        if (doomed != nullptr) ::CloseHandle(doomed);
    }
    ::CloseHandle(top);
}

// Wine resolves an open relative to a directory handle through the whole
// Unix path, one component at a time (creating a chain of 1,000 folders
// takes 19 s there, 2,000 take 200 s), and renames by Unix path, which
// fails beyond 4,096 bytes. Under Wine the deep trees are therefore only as
// deep as Wine can go; on Windows they are as deep as their names say.
bool UnderWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST_F(SpoolTest, LettersBeyondEveryPathLimitAreCorrected) {
    // 180 levels of 200 characters: paths beyond 32,767 characters (Wine:
    // 15 levels, beyond 259).
    const std::size_t depth = UnderWine() ? 15 : 180;
    DeepChain(Users(), depth, std::wstring(200, L'd'), [&](int found, int corrected) { ExpectRun(found, corrected); });
}

TEST_F(SpoolTest, ATreeTwentyThousandLevelsDeepIsWalkedToItsBottom) {
    const std::size_t depth = UnderWine() ? 300 : 20000;
    if (UnderWine()) std::printf("under Wine: %zu levels\n", depth);
    DeepChain(Users(), depth, L"d", [&](int found, int corrected) { ExpectRun(found, corrected); });
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int wideCount = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &wideCount);
    if (wide == nullptr || wideCount < 2) {
        std::fprintf(stderr, "usage: qelm-windows-spool-tests [gtest options] <qelm-spool-corrector.exe>\n");
        return 2;
    }
    Corrector = wide[wideCount - 1];
    ::LocalFree(wide);
    return RUN_ALL_TESTS();
}
