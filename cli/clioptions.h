#pragma once
// The command line of tolvek-upgrade-cli.

#include "log/log.h"
#include "log/product.h"
#include <QString>

#include <string>
#include <vector>

enum class CliCommand {
    None,
    List,
    Inspect,
    Info,
    Upload,
    Remote,
    Fleet,
    Backup,
    Restore,
    RestoreSettings,
    Sign,
    History
};

struct CliOptions {
    CliCommand command = CliCommand::None;
    std::vector<std::string> arguments; // the command's positional arguments
    // --log FILE: the log is written exactly there (emptied first). Empty: a log of its own per run in
    // the state folder's logs/ (runlogs.h), and none for list and inspect, which talk to no unit.
    std::string logFile;
    // The least level logged. "Log started" and "Exiting: %d" are logged at this level, so every log
    // starts and ends with them whatever was chosen. Info by default: the debug trace of every
    // request and block takes several bytes of log per byte of firmware.
    LogLevel logLevel = LOG_INFO;
    std::string stationConfig; // the station file; empty: the default one, when there is one
    // inspect, upload, remote, fleet, restore: unsigned files are refused (as the station file's
    // require-signature=true), or taken anyway with a warning (a signature that fails never is).
    bool requireSignature = false;
    bool allowUnsigned = false;
    std::string signKey;       // sign: the private key (PEM)
    std::string signCert;      // sign: the signer's certificate (PEM)
    std::string history;       // the history's location; empty: the station file's
    bool quiet = false;
    bool json = false; // machine-readable output
    bool help = false;
    bool version = false;
    bool commit = false;         // remote, fleet --remote: --commit
    bool rollback = false;       // remote, fleet --remote: --rollback
    bool verify = false;         // upload, fleet: read every written file back
    bool dryRun = false;         // upload, restore, restore-settings: plan, write nothing
    bool force = false;          // restore, restore-settings: restore a backup (a copy) of another unit, or a
                                 // partial backup
    std::string backupDir;       // upload, fleet: back each unit up into this folder before writing
    bool allowOlder = false;     // upload, fleet: write a version older than the history records
    bool skipCurrent = false;    // upload, fleet: write nothing to a unit that already holds the firmware
    bool noSettingsCopy = false; // upload: keep no copy of the unit's settings (else one that fails stops it)
    bool partial = false;    // backup: keep what can be read when a file system cannot be (marked partial)
    bool singleRead = false; // backup, upload/fleet --backup: read unchecked contents once, not twice
    // remote, fleet --remote: --test-reconnect-timing REBOOT_MS,RETRY_MS[,ATTEMPTS[,PROBE_MS]], the
    // waits after the reboot request (RemoteTiming::parse); left out of the usage text: for tests
    // only. Empty: the real waits.
    std::string testReconnectTiming;

    // fleet
    bool remote = false;       // remote upgrades instead of bootloader uploads
    std::string addressesFile; // more addresses, one a line
    int jobs = 4;              // devices at a time
    int timeoutSeconds = 1800; // per device
    std::string logDir = "fleet-logs";
    std::string journal; // each device's end, one JSON line; units done in it are skipped
    std::string report;  // a CSV file with a row per unit
    int canary = 0;      // units upgraded first; the rest only when all of them ended done
    // Failures after which no new unit starts: a count, or with `maxFailuresPercent` a percentage of
    // the units. 0: no limit.
    int maxFailures = 0;
    bool maxFailuresPercent = false;

    // The line: how often a request that is safe to repeat is sent again (--retries; -1: the
    // driver's default), and the highest bit rate to negotiate (--max-speed; 0: the device's last).
    int retries = -1;
    int maxSpeed = 0;

    // history: the filters, and CSV instead of lines or JSON.
    std::string historyUnit;      // a MAC address or a device id
    std::string historyAddress;   // an address as recorded
    std::string historySince;     // an ISO 8601 time
    std::string historyOperation; // an operation's name
    bool csv = false;

    // For tests only (the hidden --test-receive-limit-ms): milliseconds that replace the 50 s wait for
    // a device's answer; 0 keeps it. fleet passes it on to each device's process.
    int testReceiveLimitMs = 0;
    // upload, remote as a fleet's unit (the hidden --journal-unit): the identity (an identity object of
    // the unit event, as JSON) of the unit the fleet's journal records done at this address for this
    // firmware file; that unit is skipped once connected. Empty: none.
    std::string journalUnit;
};

// The command forms an option goes with: a fleet of bootloader uploads and a fleet of remote
// upgrades (--remote) are two.
enum CliForm : unsigned {
    kFormList = 1u << 0,
    kFormInspect = 1u << 1,
    kFormInfo = 1u << 2,
    kFormUpload = 1u << 3,
    kFormRemote = 1u << 4,
    kFormFleet = 1u << 5,       // fleet (bootloader uploads)
    kFormFleetRemote = 1u << 6, // fleet --remote
    kFormBackup = 1u << 7,
    kFormRestore = 1u << 8,
    kFormRestoreSettings = 1u << 9,
    kFormSign = 1u << 10,
    kFormHistory = 1u << 11,
    kFormAll = (1u << 12) - 1,
    kFormFleets = kFormFleet | kFormFleetRemote,
};

// What a shell completes for an option's argument.
enum class CliCompletion { None, File, Folder, Values };

struct CliOptionSpec;
// Stores the option's value (empty for a flag) in the options; false with the reason in `error`.
using CliSetter = bool (*)(CliOptions& options, const QString& value, const CliOptionSpec& entry,
                           std::string& error);

// One option of the command line: the parser, the usage, the bash completion and the Ansible
// collection's vocabulary are all made from the table of these (cliOptionTable()).
struct CliOptionSpec {
    const char* name;      // the long name, without "--"
    const char* shortName; // a one-letter alias, or ""
    const char* argument;  // the argument's name in the usage ("N", "FILE"), or "" for a flag
    unsigned forms;        // the CliForm bits of the commands it goes with
    const char* help;      // the usage's words; "" leaves it out of the usage and the completion (tests only)
    CliCompletion completion;
    const char* values; // CliCompletion::Values: the words, separated by spaces
    CliSetter set;
};

// A command: its name, its positional arguments (-1: any number, at least one) and the synopsis.
struct CliCommandSpec {
    const char* name;
    CliCommand command;
    int arguments;
    CliForm form;         // the form its options are checked against (fleet: kFormFleet unless --remote)
    const char* synopsis; // the positional part, and what the command requires ("(--commit | --rollback)")
};

const std::vector<CliOptionSpec>& cliOptionTable();
const std::vector<CliCommandSpec>& cliCommandTable();
// The names of the commands in `forms`, as the usage and the errors say them: "upload and fleet
// (without --remote)".
std::string cliFormsText(unsigned forms);

// Parses argv; false with a reason in `error` for a usage error.
bool parseCliOptions(int argc, char** argv, CliOptions& options, std::string& error);

// The name a command is given on the command line ("restore-settings"); "" for none.
const char* cliCommandName(CliCommand command);

// The usage (--help), made from the tables.
const char* cliUsage();

// Exit statuses.
constexpr int kExitSuccess = 0;
constexpr int kExitFailed = 1;        // the upgrade ran and failed
constexpr int kExitUsage = 2;         // usage error, or a bundle that cannot be opened
constexpr int kExitNoDevice = 3;      // the device could not be connected
constexpr int kExitInterrupted = 130; // Ctrl-C
