// The bootloader driver's answer parsing, and the file systems it leads to: identification, media
// list and information, speed list, buffer reads, the secure stream, then a scan of the media and
// reads of every file listed, all answered from the fuzzer's bytes (see ScriptedTlmx).

#include "fuzz/fuzzinput.h"

#include "device/blockdeviceregistry.h"
#include "l2bl/standardl2bldriver.h"
#include "storage/filesystemmanager.h"

#include <exception>
#include <memory>

using fuzz::documented;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet();
    fuzz::FuzzInput input(data, size);
    const bool usb = input.u8() & 1;
    auto tlmx = std::make_shared<fuzz::ScriptedTlmx>(input);
    StandardL2blDriver driver(tlmx);

    documented([&] { driver.initialize(usb ? "usb://1:2:0" : "uart://COM1"); });
    documented([&] { driver.negotiateSpeed(); });
    documented([&] { driver.readBuffer(0, 0, 512); });
    documented([&] { driver.secureStartFile(1, {1, 2}, {3, 4}, {5, 6}); });
    documented([&] { driver.secureUploadBlock(std::vector<uint8_t>(512, 7)); });
    documented([&] { driver.secureEndFile(); });

    FilesystemManager manager(driver.blockDeviceRegistry());
    documented([&] { manager.scan(); });
    for (int32_t i = 0; i < manager.fileSystemCount(); ++i) {
        std::shared_ptr<Filesystem> fs = manager.fileSystemAt(i);
        documented([&] {
            for (const FileEntry& entry : fs->listFiles())
                documented([&] { fs->readFile(entry.numId); });
        });
    }
    return 0;
}
