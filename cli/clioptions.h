#pragma once
// The command line of tolvek-upgrade-cli.

#include "log/log.h"
#include "log/product.h"
#include <string>
#include <vector>

enum class CliCommand { None, List, Inspect, Info, Upload, Remote, Fleet, Backup, Restore };

struct CliOptions {
    CliCommand command = CliCommand::None;
    std::vector<std::string> arguments; // the command's positional arguments
    std::string logFile = product::kLogFileName;
    // The least level logged. "Log started" and "Exiting: %d" are logged at this level, so every log
    // starts and ends with them whatever was chosen. Info by default: the debug trace of every
    // request and block takes several bytes of log per byte of firmware.
    LogLevel logLevel = LOG_INFO;
    bool quiet = false;
    bool json = false;     // machine-readable output
    bool help = false;
    bool version = false;
    bool commit = false;   // remote, fleet --remote: --commit
    bool rollback = false; // remote, fleet --remote: --rollback
    bool verify = false;   // upload, fleet: read every written file back
    bool dryRun = false;      // upload, restore: plan, write nothing
    bool force = false;       // restore: restore a backup of another unit
    std::string backupDir;    // upload, fleet: back each unit up into this folder before writing
    bool skipCurrent = false; // upload, fleet: write nothing to a unit that already holds the firmware
    bool noSettingsCopy = false; // upload: keep no copy of the unit's settings (else one that fails stops it)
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

    // For tests only (the hidden --test-receive-limit-ms): milliseconds that replace the 50 s wait for
    // a device's answer; 0 keeps it. fleet passes it on to each device's process.
    int testReceiveLimitMs = 0;
};

// Parses argv; false with a reason in `error` for a usage error.
bool parseCliOptions(int argc, char** argv, CliOptions& options, std::string& error);

const char* cliUsage();

// Exit statuses.
constexpr int kExitSuccess = 0;
constexpr int kExitFailed = 1;       // the upgrade ran and failed
constexpr int kExitUsage = 2;        // usage error, or a bundle that cannot be opened
constexpr int kExitNoDevice = 3;     // the device could not be connected
constexpr int kExitInterrupted = 130; // Ctrl-C
