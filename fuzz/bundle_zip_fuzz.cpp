// The bundle reader over whole .fw files: the zip archive, its members and the manifest in them.

#include "fuzz/bundlefuzz.h"
#include "fuzz/fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet();
    fuzz::exerciseBundle(fuzz::writeScratchFile(data, size));
    return 0;
}
