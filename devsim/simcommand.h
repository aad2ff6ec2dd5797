#pragma once
// What the serving commands of tolvek-devsim (a bootloader, a running device's remote-programming
// service) share: their common options, the fault options, the choice between them and the steps
// of serving that do not depend on the side.

#include "devsim/commandoptions.h"
#include "devsim/faultplan.h"
#include "devsim/simrun.h"
#include "devsim/simserver.h"

#include <signal.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

// What both serving commands take besides their own options.
struct ServeOptions {
    int model = 0; // set by the command's default when not given
    bool modelGiven = false;
    std::string statePath;
    bool dump = false;
    bool dumpRequests = false;
    std::optional<uint32_t> systemType, subtype, versionWord;
    FaultPlan faults; // --fault, the older fault switches, --pace
};

// A serving command: chosen by its selecting option (the one without is the default).
struct ServeCommand {
    QString selector;  // e.g. "rpu"; empty for the default command
    std::string usage; // the help text's first lines
    std::vector<OptionSection> sections;
    int defaultModel = 0;
    std::function<bool(int)> hasPreset;
    // What faults can hit the device (BootloaderSim::kinds(), ::playedFaults() and the like).
    std::vector<RequestKind> kinds;
    std::vector<FaultMode> ownFaults;
    std::function<int(const QCommandLineParser&, const ServeOptions&, const sigset_t& stopSignals)> run;
};

// The identity options of a serving command (--system-type, --subtype, --version-word).
OptionSection identitySection();
// The fault options, with the modes and request kinds that apply to a device of this side.
OptionSection faultSection(const std::vector<RequestKind>& kinds, const std::vector<FaultMode>& ownFaults);

// tolvek-devsim without the bundle command: parses the arguments against every command's options,
// picks the command, checks that no option of another command was given, prints its help when
// asked, reads the shared options and runs it. Returns the exit status.
int runServeCommands(const std::vector<ServeCommand>& commands, int argc, char** argv);

// A number option's value; prints "tolvek-devsim: --NAME takes a number up to MAX" when it is
// not one. Unset options leave `out` alone and succeed.
bool numberOption(const QCommandLineParser& parser, const QString& name, uint32_t max, uint32_t& out);
std::string stringOption(const QCommandLineParser& parser, const QString& name);

// The device from `o.statePath` when that file exists, else from `preset()`; then the identity
// options applied. Null after printing why (exit kExitFailed).
template <class Device>
std::shared_ptr<Device> loadDevice(const ServeOptions& o,
                                   const std::function<std::shared_ptr<Device>()>& preset) {
    std::shared_ptr<Device> device;
    try {
        if (!o.statePath.empty() && fileExists(o.statePath)) {
            device = Device::fromStateFile(o.statePath);
            if (o.modelGiven && device->config().model != o.model) {
                std::fprintf(stderr, "tolvek-devsim: %s holds a device of model %d, not %d\n",
                             o.statePath.c_str(), device->config().model, o.model);
                return nullptr;
            }
        } else {
            device = preset();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tolvek-devsim: %s\n", e.what());
        return nullptr;
    }
    if (o.systemType || o.subtype || o.versionWord) {
        auto c = device->config();
        c.systemType = o.systemType.value_or(c.systemType);
        c.subtype = static_cast<uint16_t>(o.subtype.value_or(c.subtype));
        c.versionWord = o.versionWord.value_or(c.versionWord);
        device->setConfig(c);
    }
    return device;
}

// Serves `device` with the fault plan of `o` on what `listen` opens (it throws
// std::runtime_error when it cannot) until SIGINT or SIGTERM, keeping the state file, then prints
// the device when asked. A new device is saved at once, so a state path that cannot be written
// is known before serving. Returns the exit status.
template <class Device>
int serveDevice(const std::shared_ptr<Device>& device, const ServeOptions& o, const sigset_t& stopSignals,
                const std::function<void(SimServer&)>& listen) {
    int code = kExitOk;
    {
        std::unique_ptr<SimServer> server;
        try {
            server = std::make_unique<SimServer>(device, o.faults);
        } catch (const std::invalid_argument& e) {
            return usageError("tolvek-devsim", e.what(), "tolvek-devsim --help");
        }
        if (!o.statePath.empty() && !fileExists(o.statePath) && !saveDevice(*device, o.statePath))
            return kExitFailed;
        try {
            listen(*server);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tolvek-devsim: %s\n", e.what());
            return kExitFailed;
        }
        code = serveUntilStopped(*server, stopSignals, *device, o.statePath);
    }
    if (o.dump)
        std::fputs(device->dump(o.dumpRequests).c_str(), stdout);
    std::fflush(stdout);
    return code;
}

} // namespace devsim
