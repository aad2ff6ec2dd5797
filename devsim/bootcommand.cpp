// tolvek-devsim as a bootloader: serves one simulated device over TCP and/or a pseudo-terminal
// until SIGINT or SIGTERM, keeping its contents in a state file when asked to.
#include "devsim/bootloadersim.h"
#include "devsim/commands.h"
#include "log/log.h"
#include "tolvekio/posix/posixuartlinemanager.h"
#include "devsim/simrun.h"
#include "devsim/simserver.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

using devsim::BootloaderSim;
using devsim::fileExists;
using devsim::parseU32;

void usage(FILE* to) {
    std::fprintf(
        to,
        "usage: tolvek-devsim [options]\n"
        "Serves a simulated device in bootloader mode until SIGINT or SIGTERM.\n"
        "  --model N             preset model: 202, 203, 210, 18, 400 or 160 (secure); default 202\n"
        "  --state FILE          load the device from FILE when it exists, save it there on exit\n"
        "                        (and after changes, at most once a second)\n"
        "  --tcp HOST:PORT       serve over TCP; port 0 picks a free one\n"
        "  --com N               serve over a pseudo-terminal linked as COMN\n"
        "  --com-dir DIR         folder of the COM link (default %s)\n"
        "  --dump                print the device at exit; without --tcp or --com print it and stop\n"
        "  --dump-requests       with --dump, list the requests received too\n"
        "preset contents (for a device made from its preset):\n"
        "  --no-invariants       no \"invariants\" file\n"
        "  --no-mac              invariants without \"ethernet/mac\"\n"
        "  --device-id N         \"device_id\" for models that keep one\n"
        "  --mac XX:XX:XX:XX:XX:XX\n"
        "  --fpga-filename NAME\n"
        "identity and protocol (applied to every device, saved with it):\n"
        "  --speeds A,B,...      the speed list (the tool takes the last)\n"
        "  --system-type N  --subtype N  --version-word N\n"
        "faults:\n%s"
        "  -h, --help\n",
        tolvekio::PosixUartLineManager::defaultComLinkDir().c_str(), devsim::FaultPlan::optionsHelp());
}

bool parseMac(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = std::min(text.find(':', at), text.size());
        const std::string part = text.substr(at, end - at);
        if (part.empty() || part.size() > 2)
            return false;
        char* stop = nullptr;
        const unsigned long v = std::strtoul(part.c_str(), &stop, 16);
        if (*stop != '\0')
            return false;
        out.push_back(static_cast<uint8_t>(v));
        at = end + 1;
    }
    return out.size() == 6;
}

bool parseSpeeds(const std::string& text, std::vector<uint32_t>& out) {
    out.clear();
    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = std::min(text.find(',', at), text.size());
        uint32_t v = 0;
        if (!parseU32(text.substr(at, end - at), v))
            return false;
        out.push_back(v);
        at = end + 1;
    }
    return !out.empty() && out.size() <= 255;
}

struct Options {
    int model = 202;
    bool modelGiven = false;
    std::string statePath;
    std::string tcp;
    int com = 0;
    std::string comDir;
    bool dump = false;
    bool dumpRequests = false;
    devsim::PresetOptions preset;
    bool presetGiven = false;
    std::vector<uint32_t> speeds;
    bool systemTypeGiven = false, subtypeGiven = false, versionGiven = false;
    uint32_t systemType = 0, subtype = 0, versionWord = 0;
    devsim::FaultPlan faults;
};

// Returns 0 on success, the exit code otherwise.
int parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tolvek-devsim: %s needs a value\n", arg.c_str());
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        uint32_t n = 0;
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return -1;
        } else if (arg == "--model") {
            if (!value(v) || !parseU32(v, n) || !devsim::hasPreset(static_cast<int>(n))) {
                std::fprintf(stderr, "tolvek-devsim: --model: no preset for '%s'\n", v.c_str());
                return 2;
            }
            o.model = static_cast<int>(n);
            o.modelGiven = true;
        } else if (arg == "--state") {
            if (!value(o.statePath))
                return 2;
        } else if (arg == "--tcp") {
            if (!value(o.tcp))
                return 2;
        } else if (arg == "--com") {
            if (!value(v) || !parseU32(v, n) || n < 1 || n > 255) {
                std::fprintf(stderr, "tolvek-devsim: --com takes a port number from 1 to 255\n");
                return 2;
            }
            o.com = static_cast<int>(n);
        } else if (arg == "--com-dir") {
            if (!value(o.comDir))
                return 2;
        } else if (arg == "--dump") {
            o.dump = true;
        } else if (arg == "--dump-requests") {
            o.dump = o.dumpRequests = true;
        } else if (arg == "--no-invariants") {
            o.preset.invariants = false;
            o.presetGiven = true;
        } else if (arg == "--no-mac") {
            o.preset.mac = false;
            o.presetGiven = true;
        } else if (arg == "--device-id") {
            if (!value(v) || !parseU32(v, n)) {
                std::fprintf(stderr, "tolvek-devsim: --device-id takes a number\n");
                return 2;
            }
            o.preset.deviceId = n;
            o.presetGiven = true;
        } else if (arg == "--mac") {
            if (!value(v) || !parseMac(v, o.preset.macAddress)) {
                std::fprintf(stderr,
                             "tolvek-devsim: --mac takes six hexadecimal bytes like 00:66:12:34:56:78\n");
                return 2;
            }
            o.presetGiven = true;
        } else if (arg == "--fpga-filename") {
            if (!value(o.preset.fpgaFilename))
                return 2;
            o.presetGiven = true;
        } else if (arg == "--speeds") {
            if (!value(v) || !parseSpeeds(v, o.speeds)) {
                std::fprintf(stderr, "tolvek-devsim: --speeds takes bit rates separated by commas\n");
                return 2;
            }
        } else if (arg == "--system-type" || arg == "--subtype" || arg == "--version-word") {
            if (!value(v) || !parseU32(v, n) || (arg == "--subtype" && n > 0xFFFF)) {
                std::fprintf(stderr, "tolvek-devsim: %s takes a number\n", arg.c_str());
                return 2;
            }
            if (arg == "--system-type")
                o.systemTypeGiven = true, o.systemType = n;
            else if (arg == "--subtype")
                o.subtypeGiven = true, o.subtype = n;
            else
                o.versionGiven = true, o.versionWord = n;
        } else if (devsim::FaultPlan::takesValue(arg)) {
            if (!value(v) || !o.faults.parseOption(arg, v)) {
                std::fprintf(stderr, "tolvek-devsim: bad value for %s\n", arg.c_str());
                return 2;
            }
        } else if (o.faults.parseOption(arg, "")) {
            // a fault switch without value
        } else {
            std::fprintf(stderr, "tolvek-devsim: unknown option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (o.comDir.empty())
        o.comDir = tolvekio::PosixUartLineManager::defaultComLinkDir();
    return 0;
}

bool splitHostPort(const std::string& text, std::string& host, uint16_t& port) {
    const size_t colon = text.rfind(':');
    uint32_t n = 0;
    if (colon == std::string::npos || colon == 0 || !parseU32(text.substr(colon + 1), n) || n > 65535)
        return false;
    host = text.substr(0, colon);
    port = static_cast<uint16_t>(n);
    return true;
}

} // namespace

int runBootloaderCommand(int argc, char** argv) {
    // Standard output carries the addresses served and the dump; the storage code that lays out
    // the presets would log its steps there too.
    setLogToStdout(false);
    Options o;
    const int parsed = parse(argc, argv, o);
    if (parsed != 0)
        return parsed < 0 ? 0 : parsed;

    // The stop signals are blocked here, before any thread exists, so every thread inherits the mask.
    const sigset_t stopSignals = devsim::blockStopSignals();

    std::shared_ptr<BootloaderSim> device;
    try {
        if (!o.statePath.empty() && fileExists(o.statePath)) {
            device = BootloaderSim::fromStateFile(o.statePath);
            if (o.modelGiven && device->config().model != o.model) {
                std::fprintf(stderr, "tolvek-devsim: %s holds a device of model %d, not %d\n",
                             o.statePath.c_str(), device->config().model, o.model);
                return 1;
            }
            if (o.presetGiven)
                std::fprintf(stderr, "tolvek-devsim: the device comes from %s; preset options are ignored\n",
                             o.statePath.c_str());
        } else {
            device = BootloaderSim::preset(o.model, o.preset);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tolvek-devsim: %s\n", e.what());
        return 1;
    }
    if (!o.speeds.empty() || o.systemTypeGiven || o.subtypeGiven || o.versionGiven) {
        devsim::DeviceConfig c = device->config();
        if (!o.speeds.empty())
            c.speeds = o.speeds;
        if (o.systemTypeGiven)
            c.systemType = o.systemType;
        if (o.subtypeGiven)
            c.subtype = static_cast<uint16_t>(o.subtype);
        if (o.versionGiven)
            c.versionWord = o.versionWord;
        device->setConfig(c);
    }

    if (o.tcp.empty() && o.com == 0) {
        if (!o.dump) {
            std::fprintf(stderr,
                         "tolvek-devsim: nothing to serve: give --tcp HOST:PORT or --com N (or --dump)\n");
            return 2;
        }
        std::fputs(device->dump(o.dumpRequests).c_str(), stdout);
        return 0;
    }

    // A new device is saved at once, so a state path that cannot be written is known before serving.
    if (!o.statePath.empty() && !fileExists(o.statePath) && !devsim::saveDevice(*device, o.statePath))
        return 1;

    int code = 0;
    {
        devsim::SimServer server(device, o.faults);
        try {
            if (!o.tcp.empty()) {
                std::string host;
                uint16_t port = 0;
                if (!splitHostPort(o.tcp, host, port)) {
                    std::fprintf(stderr, "tolvek-devsim: --tcp takes HOST:PORT\n");
                    return 2;
                }
                server.listenTcp(host, port);
            }
            if (o.com != 0)
                server.servePty(o.com, o.comDir);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tolvek-devsim: %s\n", e.what());
            return 1;
        }
        code = devsim::serveUntilStopped(server, stopSignals, *device, o.statePath);
    }
    if (o.dump)
        std::fputs(device->dump(o.dumpRequests).c_str(), stdout);
    std::fflush(stdout);
    return code;
}
