#include "devsim/simcommand.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace devsim {

namespace {

// The --fault help lists the modes in a column of their own, inside the option's help column.
constexpr size_t kModeColumn = 22;

// The parser works with QString and the rest of the code with std::string; toStdString gives
// UTF-8.
std::string utf8(const QString& s) {
    return s.toStdString();
}

// The older fault switches, each one spelling of a --fault; kept so scripts that use them work.
struct Shorthand {
    const char* name;
    const char* valueName; // null for a switch
    const char* meaning;
};
// Supplies the option names and help texts only. The translation is in shorthandFaults, except for
// drop-reset, which readFaults applies; a new entry needs its own branch or it is accepted without
// effect.
const Shorthand kShorthands[] = {
    {"drop-after", "N", "as --fault drop:M with M = N + 1"},
    {"drop-reset", nullptr, "every drop is a reset"},
    {"refuse", "N:CMD[:SUB]", "as --fault refuse@CMD.SUB:N"},
    {"corrupt-every", "N", "as --fault noise=N"},
    {"delay-ms", "N", "as --fault delay:1+=N"},
    {"never-return", nullptr, "as --fault never-return"},
    {"silent", nullptr, "as --fault delay:1+=never"},
    {"short-id", "N", "as --fault short-answer@identify:1+=N"},
};

// The --fault texts of the older switches among the options given, in their order.
std::vector<std::string> shorthandFaults(const QCommandLineParser& parser) {
    std::vector<std::string> out;
    // Counts how many values of each name have been used. optionNames() repeats a name for each
    // time it was given, while values() returns all its values at once, so the second --refuse has
    // to take index 1.
    std::map<QString, int> taken;
    for (const QString& name : parser.optionNames()) {
        // A switch has no values; value() then returns an empty string instead of reading past the
        // end.
        const QString value = parser.values(name).value(taken[name]++);
        const std::string v = utf8(value);
        if (name == "drop-after") {
            uint32_t n = 0;
            // The request after the Nth is the one dropped, so 3 gives "drop:4". UINT32_MAX is
            // refused because adding 1 would wrap to 0.
            if (!parseU32(v, n) || n == UINT32_MAX)
                throw std::invalid_argument("--drop-after takes a number of requests");
            out.push_back("drop:" + std::to_string(n + 1));
        } else if (name == "refuse") {
            // N:CMD[:SUB]
            const size_t a = v.find(':');
            const std::string count = v.substr(0, a);
            std::string request = a == std::string::npos ? "" : v.substr(a + 1);
            std::replace(request.begin(), request.end(), ':', '.');
            // Filled just to validate the request; the text itself goes into the fault.
            int command = 0, sub = 0;
            uint32_t n = 0;
            if (!parseU32(count, n) || n == 0 || !parseRequestNumbers(request, command, sub))
                throw std::invalid_argument("--refuse takes N:CMD or N:CMD:SUB");
            out.push_back("refuse@" + request + ":" + count);
        } else if (name == "corrupt-every") {
            // The value is passed on as typed, here and in the branches below, and
            // FaultPlan::parse has to judge it.
            out.push_back("noise=" + v);
        } else if (name == "delay-ms") {
            // "1+" means the first request and all later ones.
            out.push_back("delay:1+=" + v);
        } else if (name == "never-return") {
            out.push_back("never-return");
        } else if (name == "silent") {
            out.push_back("delay:1+=never");
        } else if (name == "short-id") {
            out.push_back("short-answer@identify:1+=" + v);
        }
    }
    return out;
}

// Throws std::invalid_argument for bad input, which runServeCommands reports as a usage error.
FaultPlan readFaults(const QCommandLineParser& parser) {
    std::vector<std::string> texts;
    for (const QString& t : parser.values("fault"))
        texts.push_back(utf8(t));
    const std::vector<std::string> older = shorthandFaults(parser);
    // The older switches follow all --fault texts, whatever their place on the command line.
    texts.insert(texts.end(), older.begin(), older.end());
    FaultPlan plan = FaultPlan::parse(texts);
    for (const Fault& f : plan.faults)
        if (f.mode == FaultMode::RefuseReconnect)
            throw std::invalid_argument(
                "refuse-reconnect counts reopen() calls of in-process lines; a served "
                "device has none (use never-return or reboot-dropped)");
    // Applied to the parsed plan, so it reaches drops from --fault and from --drop-after alike;
    // without a drop it changes nothing.
    if (parser.isSet("drop-reset"))
        for (Fault& f : plan.faults)
            if (f.mode == FaultMode::Drop)
                f.mode = FaultMode::Reset;
    // Parsed straight into the plan; without --pace the plan keeps its own rate.
    if (parser.isSet("pace") && !parseU32(utf8(parser.value("pace")), plan.paceBitRate))
        throw std::invalid_argument("--pace takes a bit rate");
    return plan;
}

} // namespace

// runServeCommands reads these options back by the same names, so a renamed one has to change in
// both places.
OptionSection identitySection() {
    return {"identity (applied to the device, saved with it):",
            {{{"system-type"}, "N", "the system type it reports"},
             {{"subtype"}, "N", "the subtype it reports (up to 65535)"},
             {{"version-word"}, "N", "the version word it reports"}}};
}

// The help is generated from the mode table and the request kinds, so it lists just the modes that
// apply to the command at hand.
OptionSection faultSection(const std::vector<RequestKind>& kinds, const std::vector<FaultMode>& ownFaults) {
    std::ostringstream modes;
    modes << "play a fault at the Nth request of kind REQUEST (default: the first request of any kind; "
             "N+: the Nth and every later one, counted over all connections); may be given more than "
             "once. MODE:\n";
    for (const FaultModeInfo& m : faultModes()) {
        // refuse-reconnect counts reopen() calls of in-process lines, which a served device has not.
        if (!faultApplies(m.mode, kinds, ownFaults) || m.mode == FaultMode::RefuseReconnect)
            continue;
        std::string head = std::string("  ") + m.name;
        // An optional value is shown in brackets, as in name[=VALUE], and a required one as
        // name=VALUE.
        if (m.value != FaultModeInfo::Value::None)
            head += std::string(m.value == FaultModeInfo::Value::Optional ? "[=" : "=") + m.valueName +
                    (m.value == FaultModeInfo::Value::Optional ? "]" : "");
        std::string help = m.help;
        // The pointer may be null, so it is tested before its first character.
        if (m.fixedRequest && m.fixedRequest[0] != '\0')
            help = std::string("(@") + m.fixedRequest + ") " + help;
        modes << aligned(head, help, kModeColumn, kHelpWidth - kHelpColumn);
    }
    modes << "REQUEST: any, or one of";
    // Several kinds may share a name. The set prints each name once, at its first place in the
    // list.
    std::set<std::string> seen;
    for (const RequestKind& k : kinds)
        if (seen.insert(k.name).second)
            modes << " " << k.name;
    // Takes a name from the printed list where it can, so the example works for this command;
    // "any" is the fallback.
    const std::string example = seen.count("store")        ? "store"
                                : seen.count("write-data") ? "write-data"
                                                           : "any";
    modes << ", or a command byte CMD or CMD.SUB (decimal or 0x hex)\n"
             "e.g. --fault refuse@"
          << example << ":2 --fault delay@any:3+=never";

    OptionSection s{"faults (the state keeps a tally of the requests received, by kind):", {}};
    s.options.push_back({{"fault"}, "MODE[@REQUEST][:N[+]][=VALUE]", modes.str()});
    s.options.push_back({{"pace"}, "BPS", "model a UART at BPS bit/s both ways (11 bits a byte)"});
    for (const Shorthand& h : kShorthands)
        s.options.push_back({{h.name}, h.valueName ? h.valueName : "", h.meaning});
    return s;
}

// An option that was not given counts as success and leaves `out` alone. False means the value was
// bad and the message has already been printed.
bool numberOption(const QCommandLineParser& parser, const QString& name, uint32_t max, uint32_t& out) {
    if (!parser.isSet(name))
        return true;
    uint32_t n = 0;
    if (!parseU32(utf8(parser.value(name)), n) || n > max) {
        std::fprintf(stderr, "tolvek-devsim: --%s takes a number up to %u\n", utf8(name).c_str(), max);
        return false;
    }
    out = n;
    return true;
}

std::string stringOption(const QCommandLineParser& parser, const QString& name) {
    return utf8(parser.value(name));
}

int runServeCommands(const std::vector<ServeCommand>& commands, int argc, char** argv) {
    QCommandLineParser parser;
    std::vector<OptionSection> all;
    for (const ServeCommand& c : commands)
        all.insert(all.end(), c.sections.begin(), c.sections.end());
    addOptions(parser, all);
    const std::string help = "tolvek-devsim --help";
    const QStringList arguments = argumentsOf(argc, argv);
    // Help is asked for before anything is parsed: an option that takes a value would swallow it.
    const bool helpAsked = asksFor(arguments, {"--help", "-h"});
    if (!helpAsked && !parser.parse(arguments))
        return usageError("tolvek-devsim", utf8(parser.errorText()), help);

    const ServeCommand* command = nullptr;
    for (const ServeCommand& c : commands)
        if ((c.selector.isEmpty() && !command) ||
            (!c.selector.isEmpty() && holdsOption(arguments, c.selector)))
            command = &c;
    if (!command)
        throw std::logic_error("tolvek-devsim: no default command");
    const std::string commandHelp =
        command->selector.isEmpty() ? help : "tolvek-devsim --" + utf8(command->selector) + " HOST --help";

    if (helpAsked) {
        std::fputs((command->usage + optionsHelp(command->sections)).c_str(), stdout);
        return kExitOk;
    }
    for (const QString& name : parser.optionNames())
        if (!declares(command->sections, name))
            return usageError("tolvek-devsim",
                              (dashed(name)) + " does not apply " +
                                  (command->selector.isEmpty() ? std::string("to a bootloader")
                                                               : "with " + (dashed(command->selector))),
                              commandHelp);
    if (!parser.positionalArguments().isEmpty())
        return usageError("tolvek-devsim",
                          "unexpected argument " + utf8(parser.positionalArguments().front()), commandHelp);

    ServeOptions o;
    o.model = command->defaultModel;
    if (parser.isSet("model")) {
        uint32_t n = 0;
        const std::string v = utf8(parser.value("model"));
        if (!parseU32(v, n) || n > INT32_MAX || !command->hasPreset(static_cast<int>(n)))
            return usageError("tolvek-devsim", "--model: no preset for '" + v + "'", commandHelp);
        o.model = static_cast<int>(n);
        o.modelGiven = true;
    }
    o.statePath = utf8(parser.value("state"));
    o.dumpRequests = parser.isSet("dump-requests");
    o.dump = parser.isSet("dump") || o.dumpRequests;
    for (auto [name, field, max] : {std::make_tuple("system-type", &o.systemType, UINT32_MAX),
                                    std::make_tuple("subtype", &o.subtype, uint32_t{0xFFFF}),
                                    std::make_tuple("version-word", &o.versionWord, UINT32_MAX)}) {
        uint32_t n = 0;
        if (!parser.isSet(name))
            continue;
        if (!numberOption(parser, name, max, n))
            return kExitUsage;
        *field = n;
    }
    try {
        o.faults = readFaults(parser);
        checkFaults(o.faults, command->kinds, command->ownFaults);
    } catch (const std::invalid_argument& e) {
        return usageError("tolvek-devsim", e.what(), commandHelp);
    }

    // The stop signals are blocked here, before any thread exists, so every thread inherits the mask.
    const sigset_t stopSignals = blockStopSignals();
    return command->run(parser, o, stopSignals);
}

} // namespace devsim
