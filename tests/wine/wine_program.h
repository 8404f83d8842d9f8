// Runs the Windows program under Wine, in a Wine prefix of the build tree.
//
// The prefix is created with wineboot on first use and kept for later runs.
// The program reads qelm.INI from the prefix's Windows directory, which is
// what IniDirectory() of e2e/program.h names here: WriteIni writes it, and
// RemoveIni removes it. ResetIniDirectory would empty the whole Windows
// directory and is never called in these tests.
#pragma once

#include <string>
#include <vector>

#include "e2e/program.h"

// Creates the prefix, once per build tree; a lock keeps test programs that
// run side by side from creating it twice.
void PrepareWinePrefix();

// Stops the prefix's Wine server and starts it again, so that it takes the
// umask that this process has now: the server creates the files that Windows
// programs create, with the mode they ask for less its umask.
void RestartWineServer();

// Runs the Windows program `exe` with `options` as RunProgram does; the
// arguments and environment given are passed on, Wine's settings added.
RunResult RunUnderWine(const std::string& exe, RunOptions options = {});

// Runs the Windows program `exe` with `arguments` on a pseudo-terminal, on
// which Wine gives it a console: `out` is what reached the terminal, `err`
// is empty. Only `environment` and `timeout_seconds` of `options` are used.
RunResult RunOnWineConsole(const std::string& exe, const std::vector<std::string>& arguments, RunOptions options = {});

// Runs qelm-spool-corrector.exe that way.
RunResult RunWindowsProgram(RunOptions options = {});

// A path of this machine as the Windows program sees it, on drive Z:.
std::string WindowsPath(const std::string& path);

// The environment that gives a Windows program the system locale `locale`
// (for instance "uk_UA.UTF-8", ANSI code page 1251) with UTF-8 Unix file
// names, so that Wine shows every Unix name as the Windows name it stands
// for. The locale is compiled once per build tree with localedef.
std::vector<std::string> WineLocale(const std::string& locale);

// Removes qelm.INI from the prefix's Windows directory.
void RemoveIni();
