/*
 * Turns the command line into CliOptions and words the usage and the errors, all from two tables:
 * kOptions and kCommands. parseCliOptions() registers every option with Qt's parser, runs the
 * setter of each one given, finds the command, and then checks the number of arguments and whether
 * each option goes with that command. The link between the tables is a mask of command forms: an
 * option may be given when its mask shares a bit with the form being run. makeUsage(),
 * cliFormsText() and the "did you mean" hints read the same tables, so a new entry reaches them
 * without further code. Failures come back as false with a message in `error`.
 */
#include "cli/clioptions.h"

#include "history/historyrecord.h"
#include "rollout/unitoutcome.h"
#include "tasks/rputask.h"
#include "tolvekio/standardtlmx.h"

#include "tasks/devicesession.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <map>

namespace {

// The setters an option table entry names.

template <bool CliOptions::*Member>
bool flag(CliOptions& options, const QString&, const CliOptionSpec&, std::string&) {
    // The field is a template argument, so one body serves every plain switch and each table entry
    // still gets an ordinary function pointer. A switch can only be turned on; its default stands
    // when it is not given.
    options.*Member = true;
    return true;
}

// A file or folder name, never empty.
template <std::string CliOptions::*Member>
bool path(CliOptions& options, const QString& value, const CliOptionSpec& entry, std::string& error) {
    // An empty name can be given on purpose, as in --log "". Caught here, it fails with the
    // option's name rather than later as a file that cannot be opened. The entry's completion kind
    // picks the words: --backup "" says "needs a folder".
    if (value.isEmpty()) {
        error = std::string("--") + entry.name +
                (entry.completion == CliCompletion::Folder ? " needs a folder" : " needs a file name");
        return false;
    }
    // Back to the local 8-bit encoding that the arguments were read from, so the bytes of the name
    // suit the file system calls; the setters of plain text use UTF-8 instead.
    options.*Member = value.toLocal8Bit().toStdString();
    return true;
}

// Both limits are allowed values and go into the message too, so the check and its words cannot
// drift apart. With 0 and 100, as for --retries, "0" is taken and "101" gives "--retries takes a
// number from 0 to 100".
template <int CliOptions::*Member, int Low, int High>
bool number(CliOptions& options, const QString& value, const CliOptionSpec& entry, std::string& error) {
    bool ok = false;
    // toInt() also reports failure for an empty text and for a number too large for an int, so
    // `ok` has to be tested before the range: n is 0 then, which some options allow.
    const int n = value.toInt(&ok);
    if (!ok || n < Low || n > High) {
        error = std::string("--") + entry.name + " takes a number from " + std::to_string(Low) + " to " +
                std::to_string(High);
        return false;
    }
    options.*Member = n;
    return true;
}

bool logLevel(CliOptions& options, const QString& value, const CliOptionSpec&, std::string& error) {
    const std::optional<LogLevel> level = logLevelFromName(value.toStdString());
    if (!level) {
        error = "--log-level takes debug, info, warning or error, not \"" + value.toStdString() + "\"";
        return false;
    }
    options.logLevel = *level;
    return true;
}

bool quiet(CliOptions& options, const QString&, const CliOptionSpec&, std::string&) {
    options.quiet = true;
    return true;
}

bool json(CliOptions& options, const QString&, const CliOptionSpec&, std::string&) {
    // No setter clears quiet again, so --json implies it whether or not --quiet is given too.
    options.json = true;
    options.quiet = true; // no bar between the lines
    return true;
}

bool maxFailures(CliOptions& options, const QString& value, const CliOptionSpec&, std::string& error) {
    QString text = value.trimmed();
    // The sign at the end decides how the number is read, and it has to come off before toInt().
    // "25%" becomes 25 with the percent flag set, "25" becomes 25 units, and "%" alone leaves an
    // empty text, which is refused.
    options.maxFailuresPercent = text.endsWith('%');
    if (options.maxFailuresPercent)
        text.chop(1);
    bool ok = false;
    const int n = text.toInt(&ok);
    // The upper limit depends on the kind: "150" is a valid count, "150%" is not. Zero is refused
    // in both.
    if (!ok || n < 1 || n > (options.maxFailuresPercent ? 100 : 1000000)) {
        error = "--max-failures takes a count of units (K) or a percentage of them (P%, 1% to 100%)";
        return false;
    }
    options.maxFailures = n;
    return true;
}

bool reconnectTiming(CliOptions& options, const QString& value, const CliOptionSpec&, std::string& error) {
    // Parsed only to check it: the result is dropped and the text itself is stored, so whoever
    // uses the option has to parse it again.
    if (!RemoteTiming::parse(value)) {
        error = "--test-reconnect-timing takes REBOOT_MS,RETRY_MS[,ATTEMPTS[,PROBE_MS]]";
        return false;
    }
    options.testReconnectTiming = value.toStdString();
    return true;
}

bool since(CliOptions& options, const QString& value, const CliOptionSpec&, std::string& error) {
    // This checks only that the text reads as a time. The text is stored as given, so which zone a
    // time without one belongs to is not settled here.
    const QDateTime time = QDateTime::fromString(value, Qt::ISODateWithMs);
    if (!time.isValid()) {
        error = "--since takes an ISO 8601 time (2027-01-01T08:00:00Z, 2027-01-01), not \"" +
                value.toStdString() + "\"";
        return false;
    }
    options.historySince = value.toStdString();
    return true;
}

bool operation(CliOptions& options, const QString& value, const CliOptionSpec&, std::string& error) {
    // The comparison is exact, case included. The accepted names, the message and the completion
    // words all come from history::operationNames(), so a new operation needs no change here.
    if (!history::operationNames().contains(value)) {
        error = "--operation takes one of " + history::operationNames().join(", ").toStdString() +
                ", not \"" + value.toStdString() + "\"";
        return false;
    }
    options.historyOperation = value.toStdString();
    return true;
}

bool text(std::string CliOptions::*member, CliOptions& options, const QString& value,
          const CliOptionSpec& entry, std::string& error) {
    // Blanks around the value are dropped, and a value of blanks alone counts as missing. path()
    // does neither, as blanks can be part of a file name.
    if (value.trimmed().isEmpty()) {
        error = std::string("--") + entry.name + " needs a value";
        return false;
    }
    options.*member = value.trimmed().toStdString();
    return true;
}

template <std::string CliOptions::*Member>
bool word(CliOptions& options, const QString& value, const CliOptionSpec& entry, std::string& error) {
    // The member becomes an ordinary argument here, so the checking code exists once and not once
    // for each option that uses it.
    return text(Member, options, value, entry, error);
}

// The operation names as a completion's words: the history's one list.
const char* operationWords() {
    // The table keeps only the pointer, so the string has to live as long as the program. Being
    // local to the function, it is built on the first call, which happens while kOptions is being
    // initialised; it therefore does not depend on the order in which globals are set up.
    static const std::string words = history::operationNames().join(' ').toStdString();
    return words.c_str();
}

bool journalUnit(CliOptions& options, const QString& value, const CliOptionSpec&, std::string& error) {
    QJsonParseError parsed{};
    const QJsonDocument doc = QJsonDocument::fromJson(value.toUtf8(), &parsed);
    // Text that is valid JSON but not an object, such as an array, is refused as well. The keys
    // inside are not looked at, so an empty object passes.
    if (parsed.error != QJsonParseError::NoError || !doc.isObject()) {
        error = "--journal-unit takes a unit's identity as a JSON object";
        return false;
    }
    options.journalUnit = value.toStdString();
    return true;
}

const char* const kProgram = "tolvek-upgrade-cli";
constexpr int kReceiveLimitMs = static_cast<int>(tolvekio::kTlmxReceiveLimitMs);
// A fleet counts as one of two forms. Without --remote it is kFormFleet and takes the bootloader
// options, such as --verify; with --remote it is kFormFleetRemote and takes --commit and
// --rollback. kFormFleets in an option's mask stands for both.
constexpr unsigned kBootloaderRuns = kFormUpload | kFormFleet;
constexpr unsigned kRemoteRuns = kFormRemote | kFormFleetRemote;
// Whatever speaks to a bootloader over a line.
constexpr unsigned kLineRuns =
    kFormInfo | kFormUpload | kFormBackup | kFormRestore | kFormRestoreSettings | kFormFleet;
// What writes a backup or a settings copy back.
constexpr unsigned kRestoreRuns = kFormRestore | kFormRestoreSettings;
// What takes a firmware file or a backup, and so checks its signature.
constexpr unsigned kSignedRuns = kFormInspect | kFormUpload | kFormRemote | kFormFleets | kFormRestore;
// What appends to the station history, and the command that reads it.
constexpr unsigned kHistoryRuns =
    kFormUpload | kFormRemote | kFormFleets | kFormBackup | kRestoreRuns | kFormHistory;
using C = CliCompletion;

// Every option, one a line, in the order the usage gives them. An option that goes with every command
// is a common one; "" as its help leaves it out of the usage (for the tests only).
const std::vector<CliOptionSpec> kOptions{
    {"log", "", "FILE", kFormAll,
     "the log file, emptied at start (default: a new log per run in the state folder's logs/, named after "
     "the time in UTC, the command and the process, e.g. 20270101T021500Z-upload-4242.log; list, "
     "inspect, history and sign, which talk to no unit, write none)",
     C::File, "", path<&CliOptions::logFile>},
    {"log-level", "", "LEVEL", kFormAll,
     "the least level logged: debug (every request, answer and data block), info (the default: milestones, "
     "warnings and errors), warning or error",
     C::Values, "debug info warning error", logLevel},
    {"station-config", "", "FILE", kFormAll,
     "the station file (default /etc/tolvek-upgrade/station.conf, when there is one): the station's name, "
     "its history, its state folder and its trust",
     C::File, "", path<&CliOptions::stationConfig>},
    {"quiet", "q", "", kFormAll, "no progress bar", C::None, "", quiet},
    {"json", "", "", kFormAll,
     "machine-readable output: one JSON document (list, inspect, info, upload --dry-run, restore --dry-run, "
     "restore-settings --dry-run), or one JSON object per line as things happen (upload, remote, backup, "
     "restore, restore-settings), the last one "
     "{\"event\":\"end\",\"outcome\":...,\"exit\":N,\"changed\":B}; fleet tags each unit's events with its "
     "\"address\" and ends with {\"event\":\"summary\",...}. Every line has \"schema\":\"tolvek-upgrade/1\"; "
     "the JSON Schemas are in /usr/share/tolvek-upgrade/schema/",
     C::None, "", json},
    {"help", "h", "", kFormAll, "this text", C::None, "", flag<&CliOptions::help>},
    {"version", "", "", kFormAll, "the version", C::None, "", flag<&CliOptions::version>},
    {"verify", "", "", kBootloaderRuns, "read each written file back and compare it with the .fw file",
     C::None, "", flag<&CliOptions::verify>},
    {"dry-run", "", "", kFormUpload | kRestoreRuns,
     "connect, check and print what would be done; write nothing", C::None, "", flag<&CliOptions::dryRun>},
    {"skip-current", "", "", kBootloaderRuns,
     "compare the unit with the .fw file first (names, sizes and bytes read back, the settings it sets); "
     "write nothing when they match (outcome current, exit 0)",
     C::None, "", flag<&CliOptions::skipCurrent>},
    {"backup", "", "DIR", kBootloaderRuns,
     "back each unit up into DIR/<system type>-<unit>-<time>.fw before its first write; a failed backup "
     "stops the upgrade",
     C::Folder, "", path<&CliOptions::backupDir>},
    {"force", "", "", kRestoreRuns,
     "restore a backup or a settings copy of another unit (its settings, MAC included), or a partial backup",
     C::None, "", flag<&CliOptions::force>},
    {"partial", "", "", kFormBackup,
     "when a file system of the unit cannot be read, keep the rest in a backup marked partial (else the "
     "backup fails)",
     C::None, "", flag<&CliOptions::partial>},
    {"single-read", "", "", kFormBackup | kBootloaderRuns,
     "read the files whose format carries no check once, not twice and compared (faster, unchecked)", C::None,
     "", flag<&CliOptions::singleRead>},
    {"allow-older", "", "", kBootloaderRuns,
     "write an image even when the station history records a newer version on its medium (else the "
     "upgrade is refused before anything is written)",
     C::None, "", flag<&CliOptions::allowOlder>},
    {"retries", "", "N", kLineRuns,
     "send a request that is safe to repeat again up to N times when its answer comes damaged or late "
     "(default 3; 0: wait the whole 50 s once)",
     C::None, "", number<&CliOptions::retries, 0, 100>},
    {"max-speed", "", "RATE", kLineRuns,
     "the highest bit rate to switch a serial line to (default: the device's last)", C::None, "",
     number<&CliOptions::maxSpeed, DeviceSession::kLowestMaxSpeed, DeviceSession::kHighestMaxSpeed>},
    {"no-settings-copy", "", "", kFormUpload,
     "keep no copy of the unit's settings file next to the log (without it, an upgrade whose copy cannot be "
     "kept stops before writing)",
     C::None, "", flag<&CliOptions::noSettingsCopy>},
    {"commit", "", "", kRemoteRuns, "keep the new firmware", C::None, "", flag<&CliOptions::commit>},
    {"rollback", "", "", kRemoteRuns, "return to the previous firmware", C::None, "",
     flag<&CliOptions::rollback>},
    {"remote", "", "", kFormFleets, "remote upgrades of HOST[:PORT] addresses (with --commit or --rollback)",
     C::None, "", flag<&CliOptions::remote>},
    {"addresses", "", "FILE", kFormFleets,
     "more addresses, one a line (# starts a comment); \"ADDRESS max-speed=RATE\" caps that unit's line as "
     "--max-speed does",
     C::File, "", path<&CliOptions::addressesFile>},
    {"jobs", "", "N", kFormFleets, "units at a time (default 4)", C::None, "",
     number<&CliOptions::jobs, 1, 256>},
    {"timeout", "", "SECONDS", kFormFleets,
     "a unit that has not finished by then is stopped and counted failed (default 1800)", C::None, "",
     number<&CliOptions::timeoutSeconds, 1, 7 * 24 * 3600>},
    {"log-dir", "", "DIR", kFormFleets,
     "where each unit's log goes, as DIR/ADDRESS.log (default fleet-logs); the units log at the level of "
     "--log-level (info by default)",
     C::Folder, "", path<&CliOptions::logDir>},
    {"journal", "", "FILE", kFormFleets,
     "append each unit's end, with the unit's identity, to FILE (a journal: its first line names it; any "
     "other file is refused unchanged); a run with the same journal and .fw file skips a unit that ended "
     "done or current in it once it is identified as the same unit (another unit on its address is "
     "upgraded)",
     C::File, "", path<&CliOptions::journal>},
    {"canary", "", "N", kFormFleets, "upgrade N units first; the rest only when all of them ended done",
     C::None, "", number<&CliOptions::canary, 1, 1000000>},
    {"max-failures", "", "K|P%", kFormFleets, "start no new unit once K units (or P% of them) failed",
     C::None, "", maxFailures},
    {"report", "", "FILE.csv", kFormFleets,
     "a row per unit: address, outcome, reason, images written, duration, and its identity before and after",
     C::File, "", path<&CliOptions::report>},
    {"require-signature", "", "", kSignedRuns,
     "refuse a firmware file or backup that is not signed (FILE.sig beside it), as the station file's "
     "require-signature=true does; a signature that does not verify is refused always",
     C::None, "", flag<&CliOptions::requireSignature>},
    {"allow-unsigned", "", "", kSignedRuns,
     "take an unsigned file although signed ones are required, with a warning (engineering use)", C::None, "",
     flag<&CliOptions::allowUnsigned>},
    {"key", "", "KEY.pem", kFormSign, "the private key that signs (PEM; never logged)", C::File, "",
     path<&CliOptions::signKey>},
    {"cert", "", "CERT.pem", kFormSign,
     "the signer's certificate (PEM; certificates after it, its issuers, go into the signature too)", C::File,
     "", path<&CliOptions::signCert>},
    {"history", "", "LOCATION", kHistoryRuns,
     "the station history instead of the station file's: a SQLite file, or postgresql://USER@HOST[:PORT]/DB "
     "(the password from ~/.pgpass)",
     C::File, "", word<&CliOptions::history>},
    {"unit", "", "MAC|DEVICE_ID", kFormHistory, "the records of this unit (before or after the operation)",
     C::None, "", word<&CliOptions::historyUnit>},
    {"address", "", "ADDRESS", kFormHistory, "the records of this address", C::None, "",
     word<&CliOptions::historyAddress>},
    {"since", "", "ISO-TIME", kFormHistory, "the records from this time on (UTC unless it names a zone)",
     C::None, "", since},
    {"operation", "", "NAME", kFormHistory, "the records of this operation", C::Values, operationWords(),
     operation},
    {"csv", "", "", kFormHistory, "the records as CSV", C::None, "", flag<&CliOptions::csv>},
    // For tests: a device that stays silent is given up after this instead of 50 s, and the waits
    // after a remote upgrade's reboot are shortened.
    {"test-receive-limit-ms", "", "MS", kFormAll, "", C::None, "",
     number<&CliOptions::testReceiveLimitMs, 1, kReceiveLimitMs>},
    {"test-reconnect-timing", "", "TIMING", kRemoteRuns, "", C::None, "", reconnectTiming},
    // From a fleet to each unit's process: whom its journal records done at the address.
    {"journal-unit", "", "UNIT", kFormUpload | kFormRemote, "", C::None, "", journalUnit},
};

// Each row gives the name, the command, the number of arguments after the name, the form and the
// synopsis. -1 switches off the exact count, so fleet checks its own minimum in parseCliOptions().
// The fleet row carries only the form without --remote; code that reads the table has to add the
// other one itself. The synopsis is more than text: makeUsage() searches it for the options it
// already names.
const std::vector<CliCommandSpec> kCommands{
    {"list", CliCommand::List, 0, kFormList, ""},
    {"inspect", CliCommand::Inspect, 1, kFormInspect, "FILE.fw"},
    {"info", CliCommand::Info, 1, kFormInfo, "ADDRESS"},
    {"upload", CliCommand::Upload, 2, kFormUpload, "ADDRESS FILE.fw"},
    {"backup", CliCommand::Backup, 2, kFormBackup, "ADDRESS OUT.fw"},
    {"restore", CliCommand::Restore, 2, kFormRestore, "ADDRESS BACKUP.fw"},
    {"restore-settings", CliCommand::RestoreSettings, 2, kFormRestoreSettings, "ADDRESS COPY.bin"},
    {"remote", CliCommand::Remote, 2, kFormRemote, "HOST[:PORT] FILE.fw (--commit | --rollback)"},
    {"fleet", CliCommand::Fleet, -1, kFormFleet, "FILE.fw [ADDRESS...] [--remote (--commit | --rollback)]"},
    {"sign", CliCommand::Sign, 1, kFormSign, "FILE --key KEY.pem --cert CERT.pem"},
    {"history", CliCommand::History, 0, kFormHistory, ""},
};

} // namespace

const char* cliCommandName(CliCommand command) {
    // A command that is not in the table gives "", so the result is never null.
    for (const CliCommandSpec& entry : kCommands) {
        if (entry.command == command)
            return entry.name;
    }
    return "";
}

namespace {

// Words laid out in lines of at most `width` columns, the first after `first`, the rest after `indent`.
std::string wrap(const std::string& first, const std::string& indent, const std::string& text, size_t width) {
    std::string out = first;
    // `column` counts the characters on the current line, the prefix or indent included.
    // `lineEmpty` says that no word follows that prefix yet, so the next word goes in without a
    // space before it and without a line break.
    size_t column = first.size();
    size_t start = 0;
    bool lineEmpty = true;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string word = text.substr(start, end - start);
        start = end + 1;
        // Two spaces in a row give an empty word. Skipping it reduces runs of spaces to one and
        // keeps them from opening a line with a blank.
        if (word.empty())
            continue;
        // The 1 is the space before the word. At width 100 and column 95, a word of 4 fits exactly
        // (95 + 1 + 4 = 100) and a word of 5 moves down. A word longer than the width is not cut:
        // on an empty line the test is skipped, so it stands there alone and overruns.
        if (!lineEmpty && column + 1 + word.size() > width) {
            out += "\n" + indent;
            column = indent.size();
            lineEmpty = true;
        }
        if (!lineEmpty) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        lineEmpty = false;
    }
    // The newline is added even when there was no word, so each call yields at least one complete
    // line.
    return out + "\n";
}

std::string optionWords(const CliOptionSpec& entry) {
    // Gives "--jobs N" for an option with a value and "--verify" for a switch. The usage relies on
    // `argument` being an empty string there, not null.
    std::string words = std::string("--") + entry.name;
    if (*entry.argument)
        words += std::string(" ") + entry.argument;
    return words;
}

// Stands for a space that does not break a line, while the usage is laid out.
constexpr char kUnbroken = '\x01';

std::string makeUsage() {
    constexpr size_t kWidth = 100;
    const std::string program = kProgram;
    std::string usage = "Usage:\n";
    for (const CliCommandSpec& command : kCommands) {
        // The command's own words, then each option that goes with it (the common ones are below).
        std::string words = command.synopsis;
        // One usage line covers both kinds of fleet, so its options are gathered for both forms.
        // With the row's own form alone, fleet would lack the options that need --remote.
        unsigned forms = command.form;
        if (command.command == CliCommand::Fleet)
            forms |= kFormFleetRemote;
        for (const CliOptionSpec& entry : kOptions) {
            const std::string name = std::string("--") + entry.name;
            // An option the synopsis already spells out, such as --key of sign, must not appear
            // again in brackets. The character after the name keeps a name from matching the start
            // of a longer one. Only a space and a closing parenthesis are looked for, as in
            // "--commit | --rollback)", so an option written last in a synopsis, or right before a
            // "]", would be listed twice.
            const bool named = std::string(command.synopsis).find(name + " ") != std::string::npos ||
                               std::string(command.synopsis).find(name + ")") != std::string::npos;
            // Left out are the options without help, the common ones (the Options section lists
            // them), those of other commands and those named in the synopsis.
            if (!*entry.help || entry.forms == kFormAll || !(entry.forms & forms) || named)
                continue;
            words += " [" + optionWords(entry) + "]";
        }
        // A bracket stays on one line.
        bool inside = false;
        // wrap() breaks at spaces only, so the spaces inside a bracket are swapped for kUnbroken
        // and changed back once the lines are laid out. `inside` is a flag, not a depth: the inner
        // ")" of "[--remote (--commit | --rollback)]" already ends it, which does no harm as no
        // space follows before the "]". A synopsis with more words after an inner bracket could be
        // broken there.
        for (char& c : words) {
            if (c == '[' || c == '(')
                inside = true;
            else if (c == ']' || c == ')')
                inside = false;
            else if (c == ' ' && inside)
                c = kUnbroken;
        }
        const std::string head = "  " + program + " " + command.name;
        // The indent is one more than the head, so further lines start under the first word after
        // the command's name. A command with nothing to add, such as list, gets no space at its
        // end.
        std::string lines =
            wrap(head + (words.empty() ? "" : " "), std::string(head.size() + 1, ' '), words, kWidth);
        // This has to come after wrap(): before it, the brackets would break like any other text.
        // The placeholder is one character wide, as a space is, so the widths wrap() counted still
        // hold.
        std::replace(lines.begin(), lines.end(), kUnbroken, ' ');
        usage += lines;
    }
    usage += "\nADDRESS is a device address as the window lists it: uart://COM3, tlmx://host:port, ...\n"
             "\nOptions:\n";
    constexpr size_t kTextColumn = 21;
    for (const CliOptionSpec& entry : kOptions) {
        if (!*entry.help)
            continue;
        std::string text = entry.help;
        // The forms are put in words from the mask, so the help texts in the table need not name
        // their commands. --verify starts with "upload and fleet (without --remote): ".
        if (entry.forms != kFormAll)
            text = cliFormsText(entry.forms) + ": " + text;
        // "  --log-level LEVEL" is 19 wide: 19 + 2 = 21 still fits, and two spaces take it to the
        // text column. "  --station-config FILE" is 23 wide, so its words start on the next line.
        std::string head = "  " + optionWords(entry);
        // Two spaces at least between an option and its words, or the words on a line of their own.
        if (head.size() + 2 > kTextColumn)
            usage += head + "\n" +
                     wrap(std::string(kTextColumn, ' '), std::string(kTextColumn, ' '), text, kWidth);
        else
            usage += wrap(head + std::string(kTextColumn - head.size(), ' '), std::string(kTextColumn, ' '),
                          text, kWidth);
    }
    usage += "\n"
             "backup reads every file of a standard bootloader's file systems, the settings file\n"
             "included, into a .fw file; upload writes such a file's images as an upgrade (the unit keeps\n"
             "its own settings), and restore writes every file back, removes files added since and\n"
             "reads everything back. restore refuses a backup of another unit without --force.\n"
             "restore-settings writes a copy of a unit's settings file (the invariants-...bin file an\n"
             "upload keeps next to its log before it rewrites the settings) back onto the unit and reads it\n"
             "back; it refuses a copy of another unit without --force.\n"
             "\n"
             "fleet upgrades many units at once, each by a tolvek-upgrade-cli process of its own.\n"
             "\n"
             "A firmware file or backup FILE.fw may be signed: FILE.fw.sig beside it, a detached CMS\n"
             "signature (openssl cms -sign -binary -outform DER, or sign). It is checked against the\n"
             "station's trust folder before the file is opened; one that does not verify is refused.\n"
             "Every upload, remote, backup, restore and restore-settings (each fleet unit too) appends one\n"
             "record to the station history; history prints them, newest first. An operation whose record\n"
             "cannot be written still runs, with a warning; history itself then fails (exit 1).\n";
    // The outcome names are the rollout's one list.
    std::vector<std::string> outcomes, good;
    // `good` is the part of `outcomes` that counts as success. Both keep the order of
    // unitOutcomes(), and an outcome added there shows up in this sentence by itself.
    for (const UnitOutcomeInfo& info : unitOutcomes()) {
        outcomes.push_back(info.name);
        if (info.succeeded)
            good.push_back(info.name);
    }
    // Joins names with commas and puts `last` before the final one: A, B, C with " or " gives "A,
    // B or C". A single name comes out alone, because the first position is tested before the
    // last.
    const auto either = [](const std::vector<std::string>& names, const char* last) {
        std::string text;
        for (size_t i = 0; i < names.size(); ++i)
            text += (i == 0 ? "" : i + 1 == names.size() ? last : ", ") + names[i];
        return text;
    };
    usage += wrap(
        "", "",
        "Each unit ends " + either(outcomes, " or ") + "; " + either(good, " and ") +
            " count as success (skipped: the same unit ended done or current in the journal; not_started: the"
            " rollout was halted before it).",
        kWidth);
    usage +=
        "\n"
        "Exit status: 0 done (fleet: every unit done, current or skipped; upload --dry-run: the upgrade\n"
        "would go ahead), 1 the upgrade failed (fleet: a unit did not end done; --dry-run: it would\n"
        "fail), 2 usage error or unreadable firmware file, 3 the device could not be connected,\n"
        "130 interrupted.\n";
    return usage;
}

// The edits that turn one text into the other: letters added, removed or changed, and two
// neighbours swapped.
int editDistance(const QString& a, const QString& b) {
    // d[i][j] is the least number of edits that turn the first i letters of `a` into the first j
    // letters of `b`, so the table has one row and one column more than there are letters. Case
    // counts as a difference.
    const int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
    std::vector<std::vector<int>> d(static_cast<size_t>(n) + 1, std::vector<int>(static_cast<size_t>(m) + 1));
    const auto at = [&d](int i, int j) -> int& { return d[static_cast<size_t>(i)][static_cast<size_t>(j)]; };
    // Against an empty text, each letter is one edit. These borders have to be filled first,
    // because every other cell is worked out from cells above and to the left of it.
    for (int i = 0; i <= n; ++i)
        at(i, 0) = i;
    for (int j = 0; j <= m; ++j)
        at(0, j) = j;
    for (int i = 1; i <= n; ++i) {
        for (int j = 1; j <= m; ++j) {
            // In order: drop a letter of `a`, add a letter of `b`, or go on from both, which is
            // free when the letters match. "verfy" to "verify" comes to 1, the added "i".
            at(i, j) = std::min(
                {at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Two swapped neighbours would otherwise cost two edits. "uplaod" to "upload" is 1
            // this way, the cell two steps back plus one. The test for i and j above 1 keeps the
            // indexes from going below zero.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
        }
    }
    return at(n, m);
}

// "unknown option --verfy; did you mean --verify?" for a near miss of a listed option.
std::string unknownOption(const QString& name) {
    const QString given = (name.size() == 1 ? "-" : "--") + name;
    const CliOptionSpec* nearest = nullptr;
    int best = 0;
    for (const CliOptionSpec& entry : kOptions) {
        // The options without help are skipped, so a hint cannot reveal one that the usage leaves
        // out.
        if (!*entry.help)
            continue;
        const int distance = editDistance(name, QString::fromLatin1(entry.name));
        // Only a smaller distance replaces the candidate, so among equals the one listed first in
        // the table wins.
        if (!nearest || distance < best) {
            nearest = &entry;
            best = distance;
        }
    }
    // The hint is added when the distance is at most a third of the listed name's length, rounded
    // down, but at least 1. For "verify" (6 letters) that is 2, for "jobs" (4) it is 1. Without
    // the lower limit, a two-letter name could only be hinted at when typed correctly.
    std::string text = "unknown option " + given.toStdString();
    // A slip of a letter or two, not another word.
    if (nearest && best <= std::max(1, static_cast<int>(std::strlen(nearest->name)) / 3))
        text += std::string("; did you mean --") + nearest->name + "?";
    return text;
}

} // namespace

const std::vector<CliOptionSpec>& cliOptionTable() {
    return kOptions;
}

const std::vector<CliCommandSpec>& cliCommandTable() {
    return kCommands;
}

std::string cliFormsText(unsigned forms) {
    std::vector<std::string> names;
    // Names come out in table order, whatever way the mask was put together.
    for (const CliCommandSpec& command : kCommands) {
        if (command.command == CliCommand::Fleet) {
            // The fleet row holds only one of the two fleet forms, so the plain test below would
            // miss an option for --remote alone and could not tell the cases apart. Cutting the
            // mask down to the fleet bits leaves both, one or none; with none, fleet is not named.
            const unsigned fleet = forms & kFormFleets;
            if (fleet == kFormFleets)
                names.push_back("fleet");
            else if (fleet == kFormFleet)
                names.push_back("fleet (without --remote)");
            else if (fleet == kFormFleetRemote)
                names.push_back("fleet --remote");
        } else if (forms & command.form) {
            names.push_back(command.name);
        }
    }
    std::string text;
    // Three names read "a, b and c", two read "a and b", and an empty list gives an empty text.
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

const char* cliUsage() {
    // Built on the first call and kept, so the returned pointer stays valid until the program
    // ends. The tables have to be initialised by then, so this must not be called while another
    // file's globals are being set up.
    static const std::string usage = makeUsage();
    return usage.c_str();
}

bool parseCliOptions(int argc, char** argv, CliOptions& options, std::string& error) {
    QCommandLineParser parser;
    // Makes -quiet mean --quiet. In Qt's default mode it would be read as the separate short
    // options q, u, i, e and t.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Filled in table order, so registered[i] belongs to kOptions[i]. The two loops below that go
    // by index depend on this: leaving out an entry here would pair options with the wrong
    // setters.
    std::vector<QCommandLineOption> registered;
    for (const CliOptionSpec& entry : kOptions) {
        QStringList names;
        if (*entry.shortName)
            names << QString::fromLatin1(entry.shortName);
        names << QString::fromLatin1(entry.name);
        // An empty value name tells Qt that the option is a switch; with a name, a missing value
        // makes parse() fail.
        registered.emplace_back(names, QString::fromUtf8(entry.help), QString::fromLatin1(entry.argument));
        parser.addOption(registered.back());
    }

    QStringList args;
    // argv[0] goes in as well, since parse() takes the first entry to be the program's name and
    // skips it.
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    if (!parser.parse(args)) {
        // Unknown options are worded here, with a hint, and only the first of them is reported.
        // For other failures, such as a missing value, the list is empty and Qt's own message is
        // used.
        const QStringList unknown = parser.unknownOptionNames();
        error = unknown.isEmpty() ? parser.errorText().toStdString() : unknownOption(unknown.first());
        return false;
    }
    // Setters run in the order of the table, not of the command line, and once for each option:
    // when one is given twice, value() returns the last. The first refused value ends the parsing
    // with the fields before it already set, so `options` is of use only when the function returns
    // true.
    for (size_t i = 0; i < kOptions.size(); ++i) {
        if (parser.isSet(registered[i]) &&
            !kOptions[i].set(options, *kOptions[i].argument ? parser.value(registered[i]) : QString(),
                             kOptions[i], error))
            return false;
    }
    // Both work without a command, so this comes before the command is looked for. options.command
    // has not been set from the arguments then, and the caller has to look at these two flags
    // first. The values have been checked already: --jobs 0 --help still fails.
    if (options.help || options.version)
        return true;

    const QStringList words = parser.positionalArguments();
    if (words.isEmpty()) {
        error = "no command given";
        return false;
    }
    const auto command = std::find_if(kCommands.begin(), kCommands.end(), [&](const CliCommandSpec& c) {
        return words.first() == QLatin1String(c.name);
    });
    if (command == kCommands.end()) {
        error = "unknown command " + words.first().toStdString();
        // The same measure as for options: "uplaod" is one swap away from "upload", whose 6
        // letters allow 2, so it is suggested. Dereferencing the result is fine because the table
        // is never empty.
        const auto nearest =
            std::min_element(kCommands.begin(), kCommands.end(), [&](const auto& a, const auto& b) {
                return editDistance(words.first(), QLatin1String(a.name)) <
                       editDistance(words.first(), QLatin1String(b.name));
            });
        if (editDistance(words.first(), QLatin1String(nearest->name)) <=
            std::max(1, static_cast<int>(std::strlen(nearest->name)) / 3))
            error += std::string("; did you mean ") + nearest->name + "?";
        return false;
    }
    options.command = command->command;
    // Starts at 1, as word 0 is the command. The words are appended, so `options` has to come in
    // without arguments or the count below is wrong.
    for (int i = 1; i < words.size(); ++i)
        options.arguments.push_back(words[i].toLocal8Bit().toStdString());
    if (command->arguments >= 0 && static_cast<int>(options.arguments.size()) != command->arguments) {
        error = std::string(command->name) + " takes " + std::to_string(command->arguments) + " argument(s)";
        return false;
    }
    // Qt's parser has no required options, so the two are asked for here. An empty field means not
    // given, since path() refuses an empty value.
    if (options.command == CliCommand::Sign && (options.signKey.empty() || options.signCert.empty())) {
        error = "sign needs --key and --cert";
        return false;
    }
    const bool fleet = options.command == CliCommand::Fleet;
    // Only the file is asked for. Having no address among the arguments is no error here, because
    // --addresses can supply them.
    if (fleet && options.arguments.empty()) {
        error = "fleet needs a firmware file";
        return false;
    }
    // --remote changes the form for a fleet only. With any other command it stays a set option
    // that does not belong to the form, and the loop below refuses it.
    const unsigned form = fleet && options.remote ? kFormFleetRemote : command->form;
    // Equal flags mean neither or both were given, so the one comparison refuses both mistakes.
    if ((form & kRemoteRuns) && options.commit == options.rollback) {
        error = std::string(fleet ? "fleet --remote" : "remote") +
                " needs exactly one of --commit and --rollback";
        return false;
    }
    // Goes by whether the option was given, not by its value, so fields with defaults are not
    // reported. It can run only now, as the form depends on the command and on --remote. "upload
    // ADDRESS FILE.fw --commit" fails with "--commit goes with remote and fleet --remote only",
    // and "fleet FILE.fw --remote --commit --verify" is refused for --verify.
    for (size_t i = 0; i < kOptions.size(); ++i) {
        if (parser.isSet(registered[i]) && !(kOptions[i].forms & form)) {
            error = std::string("--") + kOptions[i].name + " goes with " + cliFormsText(kOptions[i].forms) +
                    " only";
            return false;
        }
    }
    // --csv has got past the loop above, so the command is history and the message can name it.
    if (options.csv && options.json) {
        error = "history prints --json or --csv, not both";
        return false;
    }
    // The loop above has already limited --dry-run to upload and the two restores. Of these only
    // upload takes --verify or --backup, so it is the one command this can refuse.
    if (options.dryRun && (options.verify || !options.backupDir.empty())) {
        error =
            "--dry-run goes with upload, restore and restore-settings only, and writes nothing to verify or "
            "back up";
        return false;
    }
    return true;
}
