#include "cli/clioptions.h"

#include <map>

const char* cliUsage() {
    return "Usage:\n"
           "  tolvek-upgrade-cli list\n"
           "  tolvek-upgrade-cli inspect FILE.fw\n"
           "  tolvek-upgrade-cli info ADDRESS\n"
           "  tolvek-upgrade-cli upload ADDRESS FILE.fw\n"
           "  tolvek-upgrade-cli remote HOST[:PORT] FILE.fw (--commit | --rollback)\n"
           "\n"
           "ADDRESS is a device address as the window lists it: uart://COM3, tlmx://host:port, ...\n"
           "\n"
           "Options:\n"
           "  --log FILE   the log file (default tolvek-upgrade.log in the working directory; emptied at start)\n"
           "  --quiet      no progress bar\n"
           "  --help       this text\n"
           "  --version    the version\n"
           "\n"
           "Exit status: 0 done, 1 the upgrade failed, 2 usage error or unreadable firmware file,\n"
           "3 the device could not be connected, 130 interrupted.\n";
}

bool parseCliOptions(int argc, char** argv, CliOptions& options, std::string& error) {
    static const std::map<std::string, std::pair<CliCommand, size_t>> commands{
        {"list", {CliCommand::List, 0}},     {"inspect", {CliCommand::Inspect, 1}},
        {"info", {CliCommand::Info, 1}},     {"upload", {CliCommand::Upload, 2}},
        {"remote", {CliCommand::Remote, 2}},
    };
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            options.help = true;
        } else if (a == "--version") {
            options.version = true;
        } else if (a == "--quiet" || a == "-q") {
            options.quiet = true;
        } else if (a == "--commit") {
            options.commit = true;
        } else if (a == "--rollback") {
            options.rollback = true;
        } else if (a == "--log" || a.rfind("--log=", 0) == 0) {
            if (a == "--log") {
                if (i + 1 >= argc) {
                    error = "--log needs a file name";
                    return false;
                }
                options.logFile = argv[++i];
            } else {
                options.logFile = a.substr(6);
            }
            if (options.logFile.empty()) {
                error = "--log needs a file name";
                return false;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            error = "unknown option " + a;
            return false;
        } else {
            words.push_back(a);
        }
    }
    if (options.help || options.version)
        return true;
    if (words.empty()) {
        error = "no command given";
        return false;
    }
    const auto found = commands.find(words[0]);
    if (found == commands.end()) {
        error = "unknown command " + words[0];
        return false;
    }
    options.command = found->second.first;
    options.arguments.assign(words.begin() + 1, words.end());
    if (options.arguments.size() != found->second.second) {
        error = words[0] + " takes " + std::to_string(found->second.second) + " argument(s)";
        return false;
    }
    if (options.command == CliCommand::Remote && options.commit == options.rollback) {
        error = "remote needs exactly one of --commit and --rollback";
        return false;
    }
    if (options.command != CliCommand::Remote && (options.commit || options.rollback)) {
        error = "--commit and --rollback go with remote only";
        return false;
    }
    return true;
}
