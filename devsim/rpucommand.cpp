// tolvek-devsim as a running device: serves the remote-programming service over TCP until SIGINT
// or SIGTERM, keeping its firmware in a state file when asked to.
#include "devsim/commands.h"
#include "devsim/rpusimulator.h"
#include "devsim/simcommand.h"

#include <cstdio>
#include <string>

namespace devsim {

namespace {

constexpr uint16_t kDefaultRpuPort = 5513;
// 24 hours are 86,400,000 ms, so the later conversion to milliseconds fits in 32 bits.
constexpr uint32_t kMaxRebootSeconds = 24 * 3600;

// Splits at the last colon: "box:0" gives host "box" and port 0, while "box" alone gets port 5513.
// Returns false for an empty host, a port above 65535 or a port text that parseU32 does not take.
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

// Options are checked before the device is loaded, so a usage mistake ends the command before the
// state file is read.
int run(const QCommandLineParser& p, const ServeOptions& o, const sigset_t& stopSignals) {
    const bool dumpOnly = p.isSet("dump-only");
    std::string host;
    uint16_t port = 0;
    // With --dump-only no port is opened, so the address is not checked and host stays empty.
    if (!dumpOnly && !splitHostPort(stringOption(p, "rpu"), host, port))
        return usageError("tolvek-devsim", "--rpu takes HOST or HOST:PORT",
                          "tolvek-devsim --rpu HOST --help");
    uint32_t rebootSeconds = kRpuDefaultRebootMs / 1000;
    if (!numberOption(p, "reboot-seconds", kMaxRebootSeconds, rebootSeconds))
        return kExitUsage;

    auto device = loadDevice<RpuSimulator>(o, [&] { return RpuSimulator::preset(o.model); });
    if (!device)
        return kExitFailed;
    if (dumpOnly) {
        std::fputs(device->dump(false).c_str(), stdout);
        return kExitOk;
    }
    // The reboot time is not part of the saved state, so it has to be set again after each load.
    device->setRebootMs(rebootSeconds * 1000);
    return serveDevice(device, o, stopSignals, [&](SimServer& server) { server.listenTcp(host, port); });
}

} // namespace

ServeCommand rpuCommand() {
    ServeCommand c;
    c.selector = "rpu";
    c.usage = "usage: tolvek-devsim --rpu HOST[:PORT] [options]\n"
              "Serves the remote-programming service of a running device over TCP until SIGINT or SIGTERM.\n";
    c.defaultModel = 202;
    c.hasPreset = hasRpuPreset;
    c.kinds = RpuSimulator::kinds();
    c.ownFaults = RpuSimulator::playedFaults();
    c.sections = {
        {"",
         {{{"rpu"}, "HOST[:PORT]", "address to listen on; port 5513 when not given, 0 picks a free one"},
          {{"model"}, "N", "preset model: 202, 203 (padded pieces), 210, 18 or 400; default 202"},
          {{"state"},
           "FILE",
           "load the firmware from FILE when it exists, save it there on exit\n"
           "(and after changes, at most once a second)"},
          {{"reboot-seconds"}, "S", "time the service stays away after a reboot (default 5)"},
          {{"dump"}, "", "print the device at exit"},
          {{"dump-requests"}, "", "with --dump, list the requests received too"},
          {{"dump-only"}, "", "print the device (from --state or the preset) and stop"}}},
        identitySection(),
        faultSection(c.kinds, c.ownFaults),
        {"", {{{"h", "help"}, "", "this text"}, {{"version"}, "", "the version"}}},
    };
    c.run = run;
    return c;
}

} // namespace devsim
