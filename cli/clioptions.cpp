#include "cli/clioptions.h"

#include "tasks/rputask.h"
#include "tolvekio/standardtlmx.h"

#include <QCommandLineParser>
#include <QStringList>

#include <map>

const char* cliUsage() {
    return "Usage:\n"
           "  tolvek-upgrade-cli list\n"
           "  tolvek-upgrade-cli inspect FILE.fw\n"
           "  tolvek-upgrade-cli info ADDRESS\n"
           "  tolvek-upgrade-cli upload ADDRESS FILE.fw [--verify | --dry-run] [--skip-current] [--backup DIR]\n"
           "  tolvek-upgrade-cli backup ADDRESS OUT.fw\n"
           "  tolvek-upgrade-cli restore ADDRESS BACKUP.fw [--dry-run] [--force]\n"
           "  tolvek-upgrade-cli remote HOST[:PORT] FILE.fw (--commit | --rollback)\n"
           "  tolvek-upgrade-cli fleet FILE.fw [ADDRESS...] [--addresses FILE] [--jobs N] [--verify]\n"
           "                     [--skip-current] [--remote (--commit | --rollback)] [--timeout SECONDS]\n"
           "                     [--log-dir DIR] [--journal FILE] [--canary N] [--max-failures K|P%]\n"
           "                     [--report FILE.csv] [--backup DIR]\n"
           "\n"
           "ADDRESS is a device address as the window lists it: uart://COM3, tlmx://host:port, ...\n"
           "\n"
           "Options:\n"
           "  --log FILE   the log file (default tolvek-upgrade.log in the working directory; emptied at "
           "start)\n"
           "  --log-level LEVEL\n"
           "               the least level logged: debug (the default: every request, answer and data\n"
           "               block), info, warning or error\n"
           "  --quiet      no progress bar\n"
           "  --json       machine-readable output: one JSON document (list, inspect, info,\n"
           "               upload --dry-run), or one JSON object per line as things happen (upload,\n"
           "               remote), the last one\n"
           "               {\"event\":\"end\",\"outcome\":...,\"exit\":N}; fleet tags each device's events\n"
           "               with its \"address\" and ends with {\"event\":\"summary\",...}\n"
           "  --verify     upload, fleet: read each written file back and compare it with the .fw file\n"
           "  --dry-run    upload, restore: connect, check and print what would be done; write nothing\n"
           "  --skip-current\n"
           "               upload, fleet: compare the unit with the .fw file first (names, sizes and bytes\n"
           "               read back, the settings it sets); write nothing when they match (outcome\n"
           "               current, exit 0)\n"
           "  --backup DIR upload, fleet: back each unit up into DIR/<system type>-<unit>-<time>.fw\n"
           "               before its first write; a failed backup stops the upgrade\n"
           "  --force      restore: restore a backup of another unit (its settings, MAC included)\n"
           "  --retries N  send a request that is safe to repeat again up to N times when its answer\n"
           "               comes damaged or late (default 3; 0: wait the whole 50 s once)\n"
           "  --max-speed RATE\n"
           "               the highest bit rate to switch a serial line to (default: the device's last)\n"
           "\n"
           "backup reads every file of a standard bootloader's file systems, the settings file\n"
           "included, into a .fw file; upload writes such a file's images as an upgrade (the unit keeps\n"
           "its own settings), and restore writes every file back, removes files added since and\n"
           "reads everything back. restore refuses a backup of another unit without --force.\n"
           "\n"
           "fleet upgrades many devices at once, each by a tolvek-upgrade-cli process of its own:\n"
           "  --addresses FILE  more addresses, one a line (# starts a comment)\n"
           "  --jobs N          devices at a time (default 4)\n"
           "  --remote          remote upgrades of HOST[:PORT] addresses (with --commit or --rollback)\n"
           "  --timeout SECONDS a device that has not finished by then is stopped and counted failed\n"
           "                    (default 1800)\n"
           "  --log-dir DIR     where each device's log goes, as DIR/ADDRESS.log (default fleet-logs);\n"
           "                    the devices log at --log-level info unless --log-level is given\n"
           "  --journal FILE    append each device's end to FILE; a run with the same journal and .fw file\n"
           "                    skips the units that ended done or current in it\n"
           "  --canary N        upgrade N units first; the rest only when all of them ended done\n"
           "  --max-failures K|P%\n"
           "                    start no new unit once K units (or P% of them) failed\n"
           "  --report FILE.csv a row per unit: address, outcome, reason, images written, duration, and\n"
           "                    its identity before and after\n"
           "\n"
           "  --help       this text\n"
           "  --version    the version\n"
           "\n"
           "Exit status: 0 done (fleet: every device done; upload --dry-run: the upgrade would go ahead),\n"
           "1 the upgrade failed (fleet: a device did not end done; --dry-run: it would fail), 2 usage\n"
           "error or unreadable firmware file, 3 the device could not be connected, 130 interrupted.\n";
}

bool parseCliOptions(int argc, char** argv, CliOptions& options, std::string& error) {
    static const std::map<QString, std::pair<CliCommand, int>> commands{
        {"list", {CliCommand::List, 0}},     {"inspect", {CliCommand::Inspect, 1}},
        {"info", {CliCommand::Info, 1}},     {"upload", {CliCommand::Upload, 2}},
        {"remote", {CliCommand::Remote, 2}}, {"fleet", {CliCommand::Fleet, -1}},
        {"backup", {CliCommand::Backup, 2}}, {"restore", {CliCommand::Restore, 2}},
    };
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({"h", "help"}, "this text");
    const QCommandLineOption version("version", "the version");
    const QCommandLineOption quiet({"q", "quiet"}, "no progress bar");
    const QCommandLineOption commit("commit", "remote: keep the new firmware");
    const QCommandLineOption rollback("rollback", "remote: return to the previous firmware");
    const QCommandLineOption log("log", "the log file", "FILE");
    const QCommandLineOption logLevel("log-level", "the least level logged", "LEVEL");
    const QCommandLineOption json("json", "machine-readable output");
    const QCommandLineOption verify("verify", "read every written file back");
    const QCommandLineOption dryRun("dry-run", "plan only");
    const QCommandLineOption force("force", "restore: a backup of another unit");
    const QCommandLineOption backup("backup", "upload, fleet: back up before writing", "DIR");
    const QCommandLineOption remote("remote", "fleet: remote upgrades");
    const QCommandLineOption addresses("addresses", "fleet: more addresses", "FILE");
    const QCommandLineOption jobs("jobs", "fleet: devices at a time", "N");
    const QCommandLineOption timeout("timeout", "fleet: per-device time limit", "SECONDS");
    const QCommandLineOption logDir("log-dir", "fleet: folder of the device logs", "DIR");
    const QCommandLineOption skipCurrent("skip-current", "write nothing to a current unit");
    const QCommandLineOption journal("journal", "fleet: the journal", "FILE");
    const QCommandLineOption canary("canary", "fleet: units upgraded first", "N");
    const QCommandLineOption maxFailures("max-failures", "fleet: failures that halt the rollout", "K");
    const QCommandLineOption report("report", "fleet: the CSV report", "FILE");
    const QCommandLineOption retries("retries", "requests sent again at most", "N");
    const QCommandLineOption maxSpeed("max-speed", "the highest bit rate", "RATE");
    // For tests: a device that stays silent is given up after this instead of 50 s, and the waits
    // after a remote upgrade's reboot are shortened. Not in the usage.
    QCommandLineOption receiveLimit("test-receive-limit-ms", "tests only: the wait for an answer", "MS");
    receiveLimit.setFlags(QCommandLineOption::HiddenFromHelp);
    QCommandLineOption reconnectTiming("test-reconnect-timing", "tests only: the waits after a reboot", "TIMING");
    reconnectTiming.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOptions({help, version, quiet, commit, rollback, log, logLevel, json, verify, dryRun, force,
                       backup, remote, addresses, jobs, timeout, logDir, receiveLimit, reconnectTiming});
    parser.addOptions({skipCurrent, journal, canary, maxFailures, report, retries, maxSpeed});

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
    options.verify = parser.isSet(verify);
    options.dryRun = parser.isSet(dryRun);
    options.remote = parser.isSet(remote);
    options.force = parser.isSet(force);
    if (parser.isSet(backup)) {
        options.backupDir = parser.value(backup).toLocal8Bit().toStdString();
        if (options.backupDir.empty()) {
            error = "--backup needs a folder";
            return false;
        }
    }
    options.skipCurrent = parser.isSet(skipCurrent);
    const auto number = [&](const QCommandLineOption& option, int low, int high, int& out) {
        if (!parser.isSet(option))
            return true;
        bool ok = false;
        const int value = parser.value(option).toInt(&ok);
        if (!ok || value < low || value > high) {
            error = "--" + option.names().first().toStdString() + " takes a number from " +
                    std::to_string(low) + " to " + std::to_string(high);
            return false;
        }
        out = value;
        return true;
    };
    if (!number(jobs, 1, 256, options.jobs) || !number(timeout, 1, 7 * 24 * 3600, options.timeoutSeconds) ||
        !number(receiveLimit, 1, static_cast<int>(tolvekio::kTlmxReceiveLimitMs),
                options.testReceiveLimitMs) ||
        !number(canary, 1, 1000000, options.canary) || !number(retries, 0, 100, options.retries) ||
        !number(maxSpeed, 300, 100000000, options.maxSpeed))
        return false;
    if (parser.isSet(maxFailures)) {
        QString text = parser.value(maxFailures).trimmed();
        options.maxFailuresPercent = text.endsWith('%');
        if (options.maxFailuresPercent)
            text.chop(1);
        bool ok = false;
        const int value = text.toInt(&ok);
        const int high = options.maxFailuresPercent ? 100 : 1000000;
        if (!ok || value < 1 || value > high) {
            error = "--max-failures takes a count of units (K) or a percentage of them (P%, 1% to 100%)";
            return false;
        }
        options.maxFailures = value;
    }
    for (const auto& [option, target] :
         {std::pair{&journal, &options.journal}, std::pair{&report, &options.report}}) {
        if (!parser.isSet(*option))
            continue;
        *target = parser.value(*option).toLocal8Bit().toStdString();
        if (target->empty()) {
            error = "--" + option->names().first().toStdString() + " needs a file name";
            return false;
        }
    }
    if (parser.isSet(addresses))
        options.addressesFile = parser.value(addresses).toLocal8Bit().toStdString();
    if (parser.isSet(logDir)) {
        options.logDir = parser.value(logDir).toLocal8Bit().toStdString();
        if (options.logDir.empty()) {
            error = "--log-dir needs a folder";
            return false;
        }
    }
    if (parser.isSet(log)) {
        options.logFile = parser.value(log).toLocal8Bit().toStdString();
        if (options.logFile.empty()) {
            error = "--log needs a file name";
            return false;
        }
    }
    if (parser.isSet(reconnectTiming)) {
        if (!RemoteTiming::parse(parser.value(reconnectTiming))) {
            error = "--test-reconnect-timing takes REBOOT_MS,RETRY_MS[,ATTEMPTS[,PROBE_MS]]";
            return false;
        }
        options.testReconnectTiming = parser.value(reconnectTiming).toStdString();
    }
    if (parser.isSet(logLevel)) {
        const std::optional<LogLevel> level = logLevelFromName(parser.value(logLevel).toStdString());
        if (!level) {
            error = "--log-level takes debug, info, warning or error, not \"" +
                    parser.value(logLevel).toStdString() + "\"";
            return false;
        }
        options.logLevel = *level;
        options.logLevelGiven = true;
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
    const int wanted = found->second.second;
    if (wanted >= 0 && static_cast<int>(options.arguments.size()) != wanted) {
        error = words.first().toStdString() + " takes " + std::to_string(wanted) + " argument(s)";
        return false;
    }
    const bool fleet = options.command == CliCommand::Fleet;
    if (fleet && options.arguments.empty()) {
        error = "fleet needs a firmware file";
        return false;
    }
    const bool remoteRun = options.command == CliCommand::Remote || (fleet && options.remote);
    if (remoteRun && options.commit == options.rollback) {
        error = std::string(fleet ? "fleet --remote" : "remote") +
                " needs exactly one of --commit and --rollback";
        return false;
    }
    if (!remoteRun && (options.commit || options.rollback)) {
        error = "--commit and --rollback go with remote and fleet --remote only";
        return false;
    }
    if (!remoteRun && !options.testReconnectTiming.empty()) {
        error = "--test-reconnect-timing goes with remote and fleet --remote only";
        return false;
    }
    if (options.verify && !(options.command == CliCommand::Upload || (fleet && !options.remote))) {
        error = "--verify goes with upload and fleet (without --remote) only";
        return false;
    }
    if (options.dryRun &&
        ((options.command != CliCommand::Upload && options.command != CliCommand::Restore) ||
         options.verify || !options.backupDir.empty())) {
        error = "--dry-run goes with upload and restore only, and writes nothing to verify or back up";
        return false;
    }
    if (options.force && options.command != CliCommand::Restore) {
        error = "--force goes with restore only";
        return false;
    }
    if (!options.backupDir.empty() &&
        !(options.command == CliCommand::Upload || (fleet && !options.remote))) {
        error = "--backup goes with upload and fleet (without --remote) only";
        return false;
    }
    if (options.skipCurrent && !(options.command == CliCommand::Upload || (fleet && !options.remote))) {
        error = "--skip-current goes with upload and fleet (without --remote) only: a running device "
                "cannot read its files back";
        return false;
    }
    const bool bootloaderRun = options.command == CliCommand::Info || options.command == CliCommand::Upload ||
                               options.command == CliCommand::Backup ||
                               options.command == CliCommand::Restore || (fleet && !options.remote);
    if ((parser.isSet(retries) || parser.isSet(maxSpeed)) && !bootloaderRun) {
        error =
            "--retries and --max-speed go with info, upload, backup, restore and fleet (without --remote) "
            "only: they are about a bootloader's line";
        return false;
    }
    const bool fleetOnly = options.remote || parser.isSet(addresses) || parser.isSet(jobs) ||
                           parser.isSet(timeout) || parser.isSet(logDir) || parser.isSet(journal) ||
                           parser.isSet(canary) || parser.isSet(maxFailures) || parser.isSet(report);
    if (!fleet && fleetOnly) {
        error =
            "--remote, --addresses, --jobs, --timeout, --log-dir, --journal, --canary, --max-failures and "
            "--report go with fleet only";
        return false;
    }
    return true;
}
