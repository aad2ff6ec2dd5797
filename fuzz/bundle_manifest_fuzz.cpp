// The manifest reader: the fuzzer's bytes are manifest.xml of an otherwise sound archive that also
// holds a few members a manifest may name.

#include "fuzz/bundlefuzz.h"
#include "fuzz/fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet();
    const std::vector<uint8_t> zip = fuzz::storedZip({
        {"manifest.xml", std::vector<uint8_t>(data, data + size)},
        {"a.bin", {1, 2, 3, 4}},
        {"changelog.txt", {'n', 'e', 'w', 0, 'x'}},
    });
    fuzz::exerciseBundle(fuzz::writeScratchFile(zip.data(), zip.size()));
    return 0;
}
