// The window tests' one application object, on the offscreen platform, with per-user folders set for
// this run.
#include "tests/app/windowtest.h"

#include "log/log.h"
#include "log/product.h"
#include "tests/common/tempdir.h"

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
    const testsupport::TempDir folder("tolvek-window"); // outlives the application object
    const std::string& home = folder.path;
    std::filesystem::create_directories(home + "/runtime");
    std::filesystem::permissions(home + "/runtime", std::filesystem::perms::owner_all);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1); // QSettings; each test sets its own
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);     // the COM links; each test sets its own
    ::setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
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
    return code;
}
