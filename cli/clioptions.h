#pragma once
// The command line of tolvek-upgrade-cli.

#include "log/product.h"
#include <string>
#include <vector>

enum class CliCommand { None, List, Inspect, Info, Upload, Remote };

struct CliOptions {
    CliCommand command = CliCommand::None;
    std::vector<std::string> arguments; // the command's positional arguments
    std::string logFile = product::kLogFileName;
    bool quiet = false;
    bool json = false;     // machine-readable output
    bool help = false;
    bool version = false;
    bool commit = false;   // remote: --commit
    bool rollback = false; // remote: --rollback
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
