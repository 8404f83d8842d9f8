#include "locate/locator.h"

#include <cstring>
#include <string>

#include "platform/config.h"
#include "run/messages.h"

char SpoolPath[260] = {};

SpoolLocation LocateSpool() {
    const std::string ini = platform::FindIniFile(platform::ConfigurationDirectory(), "qelm.INI");
    if (ini.empty()) return SpoolLocation::NoIni;

    const std::string value = platform::ReadIniString(ini, "Server", "Spool Path");
    // A value that does not fit is not cut short: the shortened path would
    // name another directory, whose letters are none of the server's.
    if (value.size() >= sizeof SpoolPath) {
        std::memset(SpoolPath, 0, sizeof SpoolPath);
        return SpoolLocation::NoSpool;
    }
    std::memset(SpoolPath, 0, sizeof SpoolPath);
    std::memcpy(SpoolPath, value.data(), value.size());
    if (value.empty()) return SpoolLocation::NoSpool;
    if (!platform::IsDirectory(std::string(SpoolPath) + "Users")) return SpoolLocation::NoSpool;
    return SpoolLocation::Found;
}

bool FindSpool() {
    switch (LocateSpool()) {
        case SpoolLocation::Found: return true;
        case SpoolLocation::NoIni: WriteConsoleText(msgNoIni); return false;
        case SpoolLocation::NoSpool: WriteConsoleText(msgNoSpool); return false;
    }
    return false;
}
