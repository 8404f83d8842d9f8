// The read-only check of the spool: what the next corrector run would do
// with every letter, and why.
#pragma once

// The exit statuses, as monitoring plugins have them.
inline constexpr int kCheckAllTerminated = 0;
inline constexpr int kCheckToCorrect = 1;
inline constexpr int kCheckRefused = 2;
inline constexpr int kCheckFailed = 3;

// The whole program: the options, the location of the spool as the
// corrector finds it, the walk, the report. Returns the exit status.
int CheckMain(int argc, char** argv);
