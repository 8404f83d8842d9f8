// The read-only check of the spool.
#include "check/check.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    platform::ExitProcess(CheckMain(argc, argv));
}
