#include "cli/cliapp.h"
#include "cli/clioptions.h"
#include "log/log.h"
#include "log/product.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char c = 1;
    (void)!::write(g_signalPipe[1], &c, 1);
}

} // namespace

int main(int argc, char** argv) {
    CliOptions options;
    std::string error;
    if (!parseCliOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "tolvek-upgrade-cli: %s\n\n%s", error.c_str(), cliUsage());
        return kExitUsage;
    }
    if (options.help) {
        std::printf("%s", cliUsage());
        return kExitSuccess;
    }
    if (options.version) {
        std::printf("%s\n", product::kVersion);
        return kExitSuccess;
    }

    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(product::kApplicationName);
    QCoreApplication::setOrganizationName(product::kOrganisationName);

    // Standard output is for the command's results: keep it aside and send everything else written
    // there (the log's echo, the I/O traces) to the log file.
    const int outFd = ::dup(STDOUT_FILENO);
    FILE* out = ::fdopen(outFd, "w");
    setLogLevel(LOG_DEBUG);
    setLogToStdout(false);
    openLogFile(options.logFile);
    std::fflush(stdout);
    int traceFd = ::open(options.logFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (traceFd < 0) {
        std::fprintf(stderr, "tolvek-upgrade-cli: cannot write the log file %s\n", options.logFile.c_str());
        traceFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    ::dup2(traceFd, STDOUT_FILENO);
    ::close(traceFd);
    logMessage(LOG_DEBUG, "Log started");

    // The settings rewrite draws random values (a made-up MAC address) from this generator.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    (void)std::rand();

    CliApp app(options, out);
    if (::pipe2(g_signalPipe, O_CLOEXEC) == 0) {
        auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &application);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] { app.interrupt(); });
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        ::sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
    }
    const int code = app.run();
    logMessage(LOG_DEBUG, "Exiting: %d", code);
    std::fflush(out);
    return code;
}
