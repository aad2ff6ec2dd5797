#include "fuzz/fuzzinput.h"

#include "log/log.h"

#include <cstdio>

namespace fuzz {

void quiet() {
    static bool done = false;
    if (done)
        return;
    done = true;
    setLogToStdout(false);
    setLogLevel(LOG_ERROR + 1);
    // The I/O library traces every byte read to standard output; libFuzzer reports on stderr.
    if (!std::freopen("/dev/null", "w", stdout))
        return;
}

} // namespace fuzz
