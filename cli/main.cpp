#include "cli/cliapp.h"
#include "cli/clioptions.h"
#include "log/log.h"
#include "log/product.h"
#include "log/runlogs.h"
#include "station/stationconfig.h"
#include "tolvekio/tracesink.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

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

// The run's log: --log FILE exactly there, else a file of its own in the state folder (old ones pruned
// by age and count), none for the commands that talk to no unit. Its first line says when (UTC) and
// what, so that the tick counts of the lines below can be read as times of day.
void openRunLog(const CliOptions& options, const station::StationConfig& station) {
    const QDateTime started = QDateTime::currentDateTimeUtc();
    const char* command = cliCommandName(options.command);
    QString path = QString::fromLocal8Bit(options.logFile.c_str());
    // Only a command that talks to a unit has a run worth a log; the others (list, inspect, history:
    // what an operator runs while looking into a failed run) write none, not even where --log says,
    // so the evidence they are run to read stays as it was.
    switch (options.command) {
    case CliCommand::Info:
    case CliCommand::Upload:
    case CliCommand::Remote:
    case CliCommand::Fleet:
    case CliCommand::Backup:
    case CliCommand::Restore:
    case CliCommand::RestoreSettings:
        break;
    default:
        return;
    }
    QString folder;
    if (path.isEmpty()) {
        folder = QDir(station.stateFolder).filePath(runlogs::kFolderName);
        if (!QDir().mkpath(folder)) {
            std::fprintf(stderr, "tolvek-upgrade-cli: cannot make the log folder %s\n",
                         folder.toLocal8Bit().constData());
            return;
        }
        path = QDir(folder).filePath(runlogs::fileName(started, command, ::getpid()));
    }
    if (!openLogFile(path.toLocal8Bit().toStdString())) {
        std::fprintf(stderr, "tolvek-upgrade-cli: cannot write the log file %s\n",
                     path.toLocal8Bit().constData());
        return;
    }
    char tick[16];
    std::snprintf(tick, sizeof tick, "%08x", logTickCount());
    logRawText(QString("# tolvek-upgrade-cli %1 %2, process %3: log started %4 (UTC) at tick %5\n")
                   .arg(product::kVersion, command)
                   .arg(::getpid())
                   .arg(started.toString(Qt::ISODateWithMs), tick)
                   .toStdString());
    if (!folder.isEmpty())
        runlogs::prune(folder, started, QFileInfo(path).fileName());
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
    openRunLog(options, station);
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
