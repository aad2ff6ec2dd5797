// The remote-programming driver's answer parsing over a whole upgrade's requests, answered from the
// fuzzer's bytes (see ScriptedTlmx).

#include "fuzz/fuzzinput.h"

#include "rpu/restartcheck.h"
#include "rpu/rpudriver.h"

#include <exception>
#include <memory>

using fuzz::documented;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet();
    fuzz::FuzzInput input(data, size);
    auto tlmx = std::make_shared<fuzz::ScriptedTlmx>(input);
    RpuDriver driver(tlmx);
    documented([&] { driver.initialize(); });
    documented([&] { driver.writeFile(0, 0, "new.mcu", std::vector<uint8_t>(700, 1)); });
    documented([&] { driver.writeFile(1, 1, "a-name-longer-than-sixteen.rbf", std::vector<uint8_t>(1100, 2)); });
    documented([&] { driver.setFlags(1); });
    documented([&] {
        if (driver.connectionOpen() && driver.reboot()) {
            // The waits pass at once: the rounds are bounded by their count, not by the clock.
            RestartCheck check(driver, [](int) { return true; });
            check.run(10, 5);
        }
    });
    documented([&] { driver.reconnect(); });
    documented([&] { driver.requestId(); });
    documented([&] { driver.setFlags(0); });
    return 0;
}
