// tolvek-devsim as a bootloader: serves one simulated device over TCP and/or a pseudo-terminal
// until SIGINT or SIGTERM, keeping its contents in a state file when asked to.
#include "devsim/bootloadersim.h"
#include "devsim/commands.h"
#include "devsim/simcommand.h"
#include "log/log.h"
#include "log/product.h"
#include "tolvekio/posix/posixuartlinemanager.h"

#include <cstdio>
#include <string>

namespace devsim {

namespace {

// Cuts the text at the colons and reads each part as a hexadecimal number of one or two
// characters, so "0:66:12:34:56:78" starts with the byte 00. On failure `out` may keep the bytes
// read so far.
bool parseMac(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    size_t at = 0;
    // After a trailing colon `at` equals text.size(), so one more, empty part is looked at and
    // refused. After the last part `at` is text.size() + 1 and the loop ends.
    while (at <= text.size()) {
        const size_t end = std::min(text.find(':', at), text.size());
        const std::string part = text.substr(at, end - at);
        if (part.empty() || part.size() > 2)
            return false;
        char* stop = nullptr;
        // strtoul stops at the first character it cannot use; if that is not the terminator, the
        // part was not a hexadecimal number, as with "1g".
        const unsigned long v = std::strtoul(part.c_str(), &stop, 16);
        if (*stop != '\0')
            return false;
        out.push_back(static_cast<uint8_t>(v));
        at = end + 1;
    }
    return out.size() == 6;
}

// Walks the text as parseMac() does, with commas: "9600,115200" gives two entries in the order
// typed.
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
    // The speed list answer carries its count in one byte, hence the limit of 255.
    return !out.empty() && out.size() <= 255;
}

// Splits at the last colon, so a host with colons of its own stays whole: "::1:5000" gives "::1"
// and 5000. An empty host is refused, port 0 passes, and `host` and `port` are written only on
// success.
bool splitHostPort(const std::string& text, std::string& host, uint16_t& port) {
    const size_t colon = text.rfind(':');
    uint32_t n = 0;
    if (colon == std::string::npos || colon == 0 || !parseU32(text.substr(colon + 1), n) || n > 65535)
        return false;
    host = text.substr(0, colon);
    port = static_cast<uint16_t>(n);
    return true;
}

int usage(const std::string& text) {
    return usageError("tolvek-devsim", text, "tolvek-devsim --help");
}

// The options only a bootloader takes, read.
struct BootOptions {
    std::string tcp;
    uint32_t com = 0;
    std::string comDir;
    PresetOptions preset;
    // Set by each option that shapes the preset, so run() can say that they do nothing for a
    // device read from a state file. --speeds leaves it alone because it applies to both kinds of
    // device.
    bool presetGiven = false;
    std::vector<uint32_t> speeds;
};

// Returns kExitOk, or the exit status of a usage error it printed.
int readBootOptions(const QCommandLineParser& p, BootOptions& b) {
    b.tcp = stringOption(p, "tcp");
    // Split here only to report a bad address before a device is made; run() splits the same text
    // again for the server.
    if (p.isSet("tcp")) {
        std::string host;
        uint16_t port = 0;
        if (!splitHostPort(b.tcp, host, port))
            return usage("--tcp takes HOST:PORT");
    }
    // Zero is refused because run() reads com == 0 as "no port wanted".
    if (p.isSet("com") && (!numberOption(p, "com", 255, b.com) || b.com < 1))
        return usage("--com takes a port number from 1 to 255");
    b.comDir = p.isSet("com-dir") ? stringOption(p, "com-dir") : product::comLinkDirectory();
    if (p.isSet("no-invariants"))
        b.preset.invariants = false, b.presetGiven = true;
    if (p.isSet("no-mac"))
        b.preset.mac = false, b.presetGiven = true;
    if (p.isSet("device-id")) {
        uint32_t id = 0;
        if (!parseU32(stringOption(p, "device-id"), id))
            return usage("--device-id takes a number");
        b.preset.deviceId = id;
        b.presetGiven = true;
    }
    if (p.isSet("mac")) {
        if (!parseMac(stringOption(p, "mac"), b.preset.macAddress))
            return usage("--mac takes six hexadecimal bytes like 00:66:12:34:56:78");
        b.presetGiven = true;
    }
    if (p.isSet("fpga-filename")) {
        b.preset.fpgaFilename = stringOption(p, "fpga-filename");
        b.presetGiven = true;
    }
    if (p.isSet("speeds") && !parseSpeeds(stringOption(p, "speeds"), b.speeds))
        return usage("--speeds takes bit rates separated by commas");
    return kExitOk;
}

int run(const QCommandLineParser& p, const ServeOptions& o, const sigset_t& stopSignals) {
    // Standard output carries the addresses served and the dump; the storage code that lays out
    // the presets would log its steps there too.
    setLogToStdout(false);
    BootOptions b;
    if (const int code = readBootOptions(p, b); code != kExitOk)
        return code;

    // Asked before loadDevice(), so the answer describes the file as it stood at the start.
    const bool fromState = !o.statePath.empty() && fileExists(o.statePath);
    auto device = loadDevice<BootloaderSim>(o, [&] { return BootloaderSim::preset(o.model, b.preset); });
    if (!device)
        return kExitFailed;
    if (fromState && b.presetGiven)
        std::fprintf(stderr, "tolvek-devsim: the device comes from %s; preset options are ignored\n",
                     o.statePath.c_str());
    // setConfig() replaces the whole configuration, so it is copied, changed and written back.
    // Nothing is served yet, so no request can fall between the two calls.
    if (!b.speeds.empty()) {
        DeviceConfig c = device->config();
        c.speeds = b.speeds;
        device->setConfig(c);
    }

    // Without a transport the device is only good for its dump. The test comes after loading
    // because the dump needs the device.
    if (b.tcp.empty() && b.com == 0) {
        if (!o.dump)
            return usage("nothing to serve: give --tcp HOST:PORT or --com N (or --dump)");
        std::fputs(device->dump(o.dumpRequests).c_str(), stdout);
        return kExitOk;
    }
    return serveDevice(device, o, stopSignals, [&](SimServer& server) {
        std::string host;
        uint16_t port = 0;
        // Without --tcp the text is empty, has no colon and does not split, so no listener is
        // opened. TCP and the pseudo-terminal may both be served at once.
        if (splitHostPort(b.tcp, host, port))
            server.listenTcp(host, port);
        if (b.com != 0)
            server.servePty(static_cast<int>(b.com), b.comDir);
    });
}

} // namespace

ServeCommand bootloaderCommand() {
    ServeCommand c;
    c.usage = "usage: tolvek-devsim [options]\n"
              "Serves a simulated device in bootloader mode until SIGINT or SIGTERM.\n"
              "(tolvek-devsim --rpu HOST[:PORT] serves a running device's remote-programming service,\n"
              "tolvek-devsim bundle makes .fw files; each has its own --help.)\n";
    c.defaultModel = 202;
    c.hasPreset = hasPreset;
    c.kinds = BootloaderSim::kinds();
    c.ownFaults = BootloaderSim::playedFaults();
    c.sections = {
        {"",
         {{{"model"}, "N", "preset model: 202, 203, 210, 18, 400 or 160 (secure); default 202"},
          {{"state"},
           "FILE",
           "load the device from FILE when it exists, save it there on exit\n"
           "(and after changes, at most once a second)"},
          {{"tcp"}, "HOST:PORT", "serve over TCP; port 0 picks a free one"},
          {{"com"}, "N", "serve over a pseudo-terminal linked as COMN"},
          {{"com-dir"}, "DIR", "folder of the COM link (default " + product::comLinkDirectory() + ")"},
          {{"dump"}, "", "print the device at exit; without --tcp or --com print it and stop"},
          {{"dump-requests"}, "", "with --dump, list the requests received too"}}},
        {"preset contents (for a device made from its preset):",
         {{{"no-invariants"}, "", "no \"invariants\" file"},
          {{"no-mac"}, "", "invariants without \"ethernet/mac\""},
          {{"device-id"}, "N", "\"device_id\" for models that keep one"},
          {{"mac"}, "XX:XX:XX:XX:XX:XX", "\"ethernet/mac\""},
          {{"fpga-filename"}, "NAME", "\"fpga_filename\""}}},
        {"identity and protocol (applied to every device, saved with it):",
         {{{"speeds"}, "A,B,...", "the speed list (the tool takes the last)"}}},
        faultSection(c.kinds, c.ownFaults),
        {"", {{{"h", "help"}, "", "this text"}, {{"version"}, "", "the version"}}},
    };
    const OptionSection identity = identitySection();
    c.sections[2].options.insert(c.sections[2].options.end(), identity.options.begin(),
                                 identity.options.end());
    c.run = run;
    return c;
}

} // namespace devsim
