#pragma once
// What the serving sub-commands of tolvek-devsim share: the stop signals, the loop that serves
// until one of them comes while keeping the state file up to date, and their small parsers.

#include "devsim/simserver.h"

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>

namespace devsim {

// Blocks SIGINT and SIGTERM, which serveUntilStopped takes, and ignores SIGPIPE. Called before any
// thread exists, so every thread inherits the mask and none is interrupted by them.
sigset_t blockStopSignals();

// Prints "serving ADDRESS" for each address of `server` and serves until SIGINT or SIGTERM
// (in `stopSignals`, blocked), then stops the server. With a state file (`save` given), `save` is
// called whenever `generation` has changed, looked at once a second, so a simulator that is killed
// outright loses little, and once more at the end. Returns the exit code: 1 when that last save
// failed, 0 otherwise.
int serveUntilStopped(SimServer& server, const sigset_t& stopSignals,
                      const std::function<uint64_t()>& generation, const std::function<bool()>& save);

// Saves `device` (BootloaderSim, RpuSimulator) to `path`; on failure prints
// "tolvek-devsim: REASON" on standard error and returns false.
template <class Device> bool saveDevice(const Device& device, const std::string& path) {
    try {
        device.saveStateFile(path);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tolvek-devsim: %s\n", e.what());
        return false;
    }
}

// serveUntilStopped for `device`, kept in `statePath` unless that is empty.
template <class Device>
int serveUntilStopped(SimServer& server, const sigset_t& stopSignals, const Device& device,
                      const std::string& statePath) {
    std::function<bool()> save;
    if (!statePath.empty())
        save = [&] { return saveDevice(device, statePath); };
    return serveUntilStopped(
        server, stopSignals, [&] { return device.generation(); }, save);
}

// A whole decimal, hexadecimal (0x) or octal (0) number that fits 32 bits; no sign.
bool parseU32(const std::string& text, uint32_t& out);
bool fileExists(const std::string& path);

} // namespace devsim
