/*
 * Turns an errno value into the program's result code, giving failures that Windows also reports
 * the same number on both builds.
 */
#include "platform/posix_common.h"

#include <cerrno>

namespace platform {

int MapErrno(int error) {
    switch (error) {
        case ENOENT: return 2;
        case ENOTDIR:
        case ENAMETOOLONG: return 3;
        case EMFILE:
        case ENFILE: return 4;
        case EACCES:
        case EPERM:
        case EROFS: return 5;
        case EBUSY:
        case ETXTBSY: return 32;
        case ENOSPC:
        case EDQUOT: return 101;
        case EFBIG: return 223;
        // Unlisted values keep their identity, offset past the shared codes; listed ones may
        // merge, as ENOTDIR and ENAMETOOLONG both give 3.
        default: return 1000 + error;
    }
}

}  // namespace platform
