// Runs a program on a console whose output code page is set as asked, and
// writes what the program left on the console's screen, as UTF-8, to a file:
// one line per row from the top, trailing spaces removed, each ended by LF.
//
//   console-capture <code page> <output file> <program> [arguments...]
//
// The exit status is the program's; 100 and above when the capture itself
// failed (the reason on standard error). It needs a console: on Windows it
// makes one where the process has none; under Wine it must be started on a
// terminal (Wine gives a process on a terminal a console of its own).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

int Fail(const char* what) {
    std::fprintf(stderr, "console-capture: %s failed (error %lu)\n", what, ::GetLastError());
    return 100;
}

// One argument quoted for the command line, as the C runtime splits it.
std::wstring Quoted(const wchar_t* argument) {
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t* c = argument; *c != L'\0'; ++c) {
        if (*c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(*c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += *c;
    }
    quoted.append(2 * backslashes, L'\\');
    return quoted + L"\"";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: console-capture <code page> <output file> <program> [arguments...]\n");
        return 100;
    }
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    auto openScreen = [&] {
        return ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                             OPEN_EXISTING, 0, nullptr);
    };
    HANDLE screen = openScreen();
    if (screen == INVALID_HANDLE_VALUE && ::AllocConsole()) screen = openScreen();
    if (screen == INVALID_HANDLE_VALUE) return Fail("opening the console");

    const UINT oldCodePage = ::GetConsoleOutputCP();
    if (!::SetConsoleOutputCP(static_cast<UINT>(std::wcstoul(argv[1], nullptr, 10))))
        return Fail("setting the console's output code page");

    // A blank screen with the cursor at the top, so that the rows read back
    // are the program's alone.
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(screen, &info)) return Fail("asking for the screen buffer");
    DWORD done = 0;
    const COORD top{0, 0};
    ::FillConsoleOutputCharacterW(screen, L' ', static_cast<DWORD>(info.dwSize.X) * info.dwSize.Y, top, &done);
    ::SetConsoleCursorPosition(screen, top);

    std::wstring command;
    for (int i = 3; i < argc; ++i) command += (i > 3 ? L" " : L"") + Quoted(argv[i]);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = screen;
    startup.hStdError = screen;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        return Fail("starting the program");
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 100;
    ::GetExitCodeProcess(process.hProcess, &status);

    if (!::GetConsoleScreenBufferInfo(screen, &info)) return Fail("asking for the screen buffer");
    std::string text;
    const SHORT rows = static_cast<SHORT>(info.dwCursorPosition.Y + (info.dwCursorPosition.X != 0 ? 1 : 0));
    std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
    for (SHORT y = 0; y < rows; ++y) {
        DWORD read = 0;
        if (!::ReadConsoleOutputCharacterW(screen, row.data(), info.dwSize.X, COORD{0, y}, &read))
            return Fail("reading the screen");
        std::wstring line = row.substr(0, read);
        line.erase(line.find_last_not_of(L' ') + 1);
        char utf8[1024];
        const int size = line.empty() ? 0
                                      : ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()),
                                                              utf8, sizeof utf8, nullptr, nullptr);
        text.append(utf8, static_cast<std::size_t>(size > 0 ? size : 0));
        text += '\n';
    }
    ::SetConsoleOutputCP(oldCodePage);

    HANDLE file = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE || !::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &done, nullptr))
        return Fail("writing the output file");
    ::CloseHandle(file);
    return static_cast<int>(status);
}
