// tolvek-devsim as a running device: serves the remote-programming service over TCP until SIGINT
// or SIGTERM, keeping its firmware in a state file when asked to.
#include "devsim/commands.h"
#include "devsim/rpusimulator.h"
#include "devsim/simrun.h"
#include "devsim/simserver.h"

#include <cstdio>
#include <string>

namespace {

using devsim::fileExists;
using devsim::parseU32;
using devsim::RpuSimulator;

constexpr uint16_t kDefaultRpuPort = 5513;
constexpr uint32_t kMaxRebootSeconds = 24 * 3600;

void usage(FILE* to) {
    std::fprintf(
        to,
        "usage: tolvek-devsim --rpu HOST[:PORT] [options]\n"
        "Serves the remote-programming service of a running device over TCP until SIGINT or SIGTERM.\n"
        "  --rpu HOST[:PORT]     address to listen on; port 5513 when not given, 0 picks a free one\n"
        "  --model N             preset model: 202, 203 (padded pieces), 210, 18 or 400; default 202\n"
        "  --state FILE          load the firmware from FILE when it exists, save it there on exit\n"
        "                        (and after changes, at most once a second)\n"
        "  --reboot-seconds S    time the service stays away after a reboot (default 5)\n"
        "  --dump                print the device at exit\n"
        "  --dump-requests       with --dump, list the requests received too\n"
        "  --dump-only           print the device (from --state or the preset) and stop\n"
        "identity (applied to the device, saved with it):\n"
        "  --system-type N  --subtype N  --version-word N\n"
        "faults:\n%s"
        "  --never-return        after a reboot, never accept a connection again\n"
        "  --silent              answer no request\n"
        "  --short-id N          cut the identification answer to N bytes\n"
        "  -h, --help\n",
        devsim::FaultPlan::optionsHelp());
}

bool splitHostPort(const std::string& text, std::string& host, uint16_t& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        host = text;
        port = kDefaultRpuPort;
        return !host.empty();
    }
    uint32_t n = 0;
    if (colon == 0 || !parseU32(text.substr(colon + 1), n) || n > 65535)
        return false;
    host = text.substr(0, colon);
    port = static_cast<uint16_t>(n);
    return true;
}

struct Options {
    int model = 202;
    bool modelGiven = false;
    std::string address;
    std::string statePath;
    uint32_t rebootSeconds = devsim::kRpuDefaultRebootMs / 1000;
    bool dump = false, dumpRequests = false, dumpOnly = false;
    bool systemTypeGiven = false, subtypeGiven = false, versionGiven = false;
    uint32_t systemType = 0, subtype = 0, versionWord = 0;
    devsim::FaultPlan faults;
    devsim::RpuFaults rpuFaults;
};

// 0 on success, -1 after --help, the exit code otherwise.
int parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string v;
        uint32_t n = 0;
        auto value = [&]() {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tolvek-devsim: %s needs a value\n", arg.c_str());
                return false;
            }
            v = argv[++i];
            return true;
        };
        auto number = [&](uint32_t max) {
            if (!value())
                return false;
            if (!parseU32(v, n) || n > max) {
                std::fprintf(stderr, "tolvek-devsim: %s takes a number up to %u\n", arg.c_str(), max);
                return false;
            }
            return true;
        };
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return -1;
        } else if (arg == "--rpu") {
            if (!value())
                return 2;
            o.address = v;
        } else if (arg == "--model") {
            if (!value() || !parseU32(v, n) || !devsim::hasRpuPreset(static_cast<int>(n))) {
                std::fprintf(stderr, "tolvek-devsim: --model: no remote-programming preset for '%s'\n",
                             v.c_str());
                return 2;
            }
            o.model = static_cast<int>(n);
            o.modelGiven = true;
        } else if (arg == "--state") {
            if (!value())
                return 2;
            o.statePath = v;
        } else if (arg == "--reboot-seconds") {
            if (!number(kMaxRebootSeconds))
                return 2;
            o.rebootSeconds = n;
        } else if (arg == "--dump") {
            o.dump = true;
        } else if (arg == "--dump-requests") {
            o.dump = o.dumpRequests = true;
        } else if (arg == "--dump-only") {
            o.dumpOnly = true;
        } else if (arg == "--system-type" || arg == "--version-word") {
            if (!number(UINT32_MAX))
                return 2;
            if (arg == "--system-type")
                o.systemTypeGiven = true, o.systemType = n;
            else
                o.versionGiven = true, o.versionWord = n;
        } else if (arg == "--subtype") {
            if (!number(0xFFFF))
                return 2;
            o.subtypeGiven = true, o.subtype = n;
        } else if (arg == "--never-return") {
            o.rpuFaults.neverReturn = true;
        } else if (arg == "--silent") {
            o.rpuFaults.silent = true;
        } else if (arg == "--short-id") {
            if (!number(13))
                return 2;
            o.rpuFaults.identificationBytes = static_cast<int>(n);
        } else if (devsim::FaultPlan::takesValue(arg)) {
            if (!value() || !o.faults.parseOption(arg, v)) {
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
    return 0;
}

} // namespace

int runRpuCommand(int argc, char** argv) {
    Options o;
    const int parsed = parse(argc, argv, o);
    if (parsed != 0)
        return parsed < 0 ? 0 : parsed;

    std::string host;
    uint16_t port = 0;
    if (!o.dumpOnly && !splitHostPort(o.address, host, port)) {
        std::fprintf(stderr, "tolvek-devsim: --rpu takes HOST or HOST:PORT\n");
        return 2;
    }

    // The stop signals are blocked here, before any thread exists, so every thread inherits the mask.
    const sigset_t stopSignals = devsim::blockStopSignals();

    std::shared_ptr<RpuSimulator> device;
    try {
        if (!o.statePath.empty() && fileExists(o.statePath)) {
            device = RpuSimulator::fromStateFile(o.statePath);
            if (o.modelGiven && device->config().model != o.model) {
                std::fprintf(stderr, "tolvek-devsim: %s holds a device of model %d, not %d\n",
                             o.statePath.c_str(), device->config().model, o.model);
                return 1;
            }
        } else {
            device = RpuSimulator::preset(o.model);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tolvek-devsim: %s\n", e.what());
        return 1;
    }
    if (o.systemTypeGiven || o.subtypeGiven || o.versionGiven) {
        devsim::RpuConfig c = device->config();
        if (o.systemTypeGiven)
            c.systemType = o.systemType;
        if (o.subtypeGiven)
            c.subtype = static_cast<uint16_t>(o.subtype);
        if (o.versionGiven)
            c.versionWord = o.versionWord;
        device->setConfig(c);
    }
    if (o.dumpOnly) {
        std::fputs(device->dump(false).c_str(), stdout);
        return 0;
    }
    device->setRebootMs(o.rebootSeconds * 1000);
    device->setFaults(o.rpuFaults);

    int code = 0;
    {
        devsim::SimServer server(device, o.faults);
        try {
            server.listenTcp(host, port);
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
