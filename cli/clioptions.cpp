#include "cli/clioptions.h"

#include <QCommandLineParser>
#include <QStringList>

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
           "  --json       machine-readable output: one JSON document (list, inspect, info), or one JSON\n"
           "               object per line as things happen (upload, remote), the last one\n"
           "               {\"event\":\"end\",\"outcome\":...,\"exit\":N}\n"
           "  --help       this text\n"
           "  --version    the version\n"
           "\n"
           "Exit status: 0 done, 1 the upgrade failed, 2 usage error or unreadable firmware file,\n"
           "3 the device could not be connected, 130 interrupted.\n";
}

bool parseCliOptions(int argc, char** argv, CliOptions& options, std::string& error) {
    static const std::map<QString, std::pair<CliCommand, int>> commands{
        {"list", {CliCommand::List, 0}},     {"inspect", {CliCommand::Inspect, 1}},
        {"info", {CliCommand::Info, 1}},     {"upload", {CliCommand::Upload, 2}},
        {"remote", {CliCommand::Remote, 2}},
    };
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({"h", "help"}, "this text");
    const QCommandLineOption version("version", "the version");
    const QCommandLineOption quiet({"q", "quiet"}, "no progress bar");
    const QCommandLineOption commit("commit", "remote: keep the new firmware");
    const QCommandLineOption rollback("rollback", "remote: return to the previous firmware");
    const QCommandLineOption log("log", "the log file", "FILE");
    const QCommandLineOption json("json", "machine-readable output");
    parser.addOptions({help, version, quiet, commit, rollback, log, json});

    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    if (!parser.parse(args)) {
        error = parser.errorText().toStdString();
        return false;
    }
    options.help = parser.isSet(help);
    options.version = parser.isSet(version);
    options.json = parser.isSet(json);
    options.quiet = parser.isSet(quiet) || options.json;
    options.commit = parser.isSet(commit);
    options.rollback = parser.isSet(rollback);
    if (parser.isSet(log)) {
        options.logFile = parser.value(log).toLocal8Bit().toStdString();
        if (options.logFile.empty()) {
            error = "--log needs a file name";
            return false;
        }
    }
    if (options.help || options.version)
        return true;

    const QStringList words = parser.positionalArguments();
    if (words.isEmpty()) {
        error = "no command given";
        return false;
    }
    const auto found = commands.find(words.first());
    if (found == commands.end()) {
        error = "unknown command " + words.first().toStdString();
        return false;
    }
    options.command = found->second.first;
    for (int i = 1; i < words.size(); ++i)
        options.arguments.push_back(words[i].toLocal8Bit().toStdString());
    if (static_cast<int>(options.arguments.size()) != found->second.second) {
        error = words.first().toStdString() + " takes " + std::to_string(found->second.second) + " argument(s)";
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
