// The window tests' one application object, on the offscreen platform, with per-user folders and
// the remote upgrade's waits after a reboot set for this run.
#include "tests/app/windowtest.h"

#include "log/log.h"
#include "log/product.h"
#include "tasks/devicesession.h"

#include <QApplication>
#include <QMutex>

#include <cstdlib>
#include <filesystem>

namespace windowtest {

QStringList& qtWarnings() {
    static QStringList warnings;
    return warnings;
}

} // namespace windowtest

namespace {

QMutex warningsLock;

void recordQtMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type != QtDebugMsg && type != QtInfoMsg) {
        QMutexLocker guard(&warningsLock);
        windowtest::qtWarnings() << text;
    }
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

} // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/tolvek-window-XXXXXX";
    const std::string home = ::mkdtemp(tmpl);
    std::filesystem::create_directories(home + "/runtime");
    std::filesystem::permissions(home + "/runtime", std::filesystem::perms::owner_all);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1); // QSettings; each test sets its own
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);     // the COM links; each test sets its own
    ::setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // After the reboot: 50 ms, then up to 100 tries 50 ms apart (a simulated service returns in 200 ms).
    ::setenv(DeviceSession::kTestReconnectTimingVariable, "50,50,100", 1);
    qInstallMessageHandler(recordQtMessage);

    int code = 0;
    {
        QApplication application(argc, argv);
        // The names the program gives itself, from the first test on (QSettings files go by them).
        QCoreApplication::setApplicationName(product::kApplicationName);
        QCoreApplication::setOrganizationName(product::kOrganisationName);
        testing::InitGoogleTest(&argc, argv);
        setLogLevel(LOG_DEBUG);
        setLogToStdout(false); // the log files keep the trace; the test output stays readable
        code = RUN_ALL_TESTS();
    }
    std::filesystem::remove_all(home);
    return code;
}
