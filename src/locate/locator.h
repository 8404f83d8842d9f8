// Finding the spool through the server's INI file.
#pragma once

// The "Spool Path" value of the INI file: at most 259 bytes and a zero.
// Written only by LocateSpool (which FindSpool calls).
extern char SpoolPath[260];

// What the search for the spool found.
enum class SpoolLocation { Found, NoIni, NoSpool };

// Reads "Spool Path" from section "Server" of qelm.INI into SpoolPath and
// tests that SpoolPath + "Users" is a directory. Prints nothing.
SpoolLocation LocateSpool();

// LocateSpool, with the line that says what is missing. True: nothing
// printed. False: exactly one line printed, msgNoIni or msgNoSpool.
bool FindSpool();
