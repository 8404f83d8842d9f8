/*
 * Raises EInOutError out of line, so its location is the caller.
 */
#include "platform/error.h"

[[noreturn]] __attribute__((noinline)) void RaiseInOutError(int code) {
    throw EInOutError(code, __builtin_return_address(0));
}
