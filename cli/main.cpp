#include "cli/cliapp.h"
#include "cli/clioptions.h"
#include "log/log.h"
#include "log/product.h"
#include "station/stationconfig.h"
#include "tolvekio/tracesink.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

namespace {

int g_signalPipe[2] = {-1, -1};
// The application the signal watcher tells, while it exists.
std::mutex g_appLock;
CliApp* g_app = nullptr;

void onSignal(int) {
    const char c = 1;
    (void)!::write(g_signalPipe[1], &c, 1);
}

// Runs on a thread of its own, so that Ctrl-C is heard even while the main thread waits in a
// connection attempt, which runs no event loop.
void watchSignals() {
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(g_signalPipe[0], &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        std::lock_guard<std::mutex> guard(g_appLock);
        if (g_app)
            g_app->interrupt();
    }
}

} // namespace

int main(int argc, char** argv) {
    CliOptions options;
    std::string error;
    if (!parseCliOptions(argc, argv, options, error)) {
        // One line: the usage is --help's.
        std::fprintf(stderr, "tolvek-upgrade-cli: %s%s see --help\n", error.c_str(),
                     !error.empty() && error.back() == '?' ? "" : ";");
        return kExitUsage;
    }
    if (options.help) {
        std::printf("%s", cliUsage());
        return kExitSuccess;
    }
    if (options.version) {
        std::printf("tolvek-upgrade-cli %s\n", product::kVersion);
        return kExitSuccess;
    }

    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(product::kApplicationName);
    QCoreApplication::setOrganizationName(product::kOrganisationName);

    // The station file comes first: a station whose file is wrong runs nothing until it is mended.
    station::StationConfig station;
    try {
        station = station::loadStationConfig(QString::fromStdString(options.stationConfig));
    } catch (const station::StationConfigError& e) {
        std::fprintf(stderr, "tolvek-upgrade-cli: %s\n", e.what());
        return kExitUsage;
    }

    // Standard output is for the command's results: the log's lines and the I/O library's traces go
    // to the log file only.
    setLogLevel(options.logLevel);
    setLogToStdout(false);
    // Reading the history leaves the log of the last run that worked on a unit as it was.
    if (options.command != CliCommand::History && !openLogFile(options.logFile))
        std::fprintf(stderr, "tolvek-upgrade-cli: cannot write the log file %s\n", options.logFile.c_str());
    tolvekio::setTraceSink([](std::string_view text) { logRawText(text); });
    logMessage(options.logLevel, "Log started");

    // The settings rewrite draws random values (a made-up MAC address) from this generator.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    (void)std::rand();

    CliApp app(options, station, stdout);
    if (::pipe2(g_signalPipe, O_CLOEXEC) == 0) {
        {
            std::lock_guard<std::mutex> guard(g_appLock);
            g_app = &app;
        }
        std::thread(watchSignals).detach();
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        ::sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
    }
    const int code = app.run();
    {
        // A signal from here on finds no application to tell; the process is ending anyway.
        std::lock_guard<std::mutex> guard(g_appLock);
        g_app = nullptr;
    }
    logFinalMessage(options.logLevel, "Exiting: %d", code);
    std::fflush(stdout);
    return code;
}
