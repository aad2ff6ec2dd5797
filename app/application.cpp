#include "app/application.h"

#include "app/mainwindow.h"
#include "log/log.h"
#include "log/product.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

void nameApplication() {
    QCoreApplication::setApplicationName(product::kApplicationName);
    QCoreApplication::setOrganizationName(product::kOrganisationName);
    QCoreApplication::setApplicationVersion(product::kVersion);
}

const char* const kDesktopOption = "desktop";
const char* const kStationOption = "station-config";

void describe(QCommandLineParser& parser) {
    parser.setApplicationDescription(QString("%1 %2: upgrades the firmware of Tolvek devices.")
                                         .arg(product::kDisplayName, product::kVersion));
    parser.addHelpOption();
    parser.addVersionOption();
    // The desktop menu starts the window in the home folder, which is no place for a log.
    parser.addOption(QCommandLineOption(
        kDesktopOption,
        QString("Keep the log and the copies of units' settings in %1 instead of the "
                "working folder (the desktop menu's entry passes it).")
            .arg(QString::fromStdString(product::stateDirectory()).replace(QDir::homePath(), "~"))));
    parser.addOption(QCommandLineOption(kStationOption,
                                        QString("The station file (default %1, when there is one).")
                                            .arg(station::kDefaultStationFile),
                                        "FILE"));
}

} // namespace

int runApplication(int argc, char** argv) {
    nameApplication();
    {
        // Looked at before any application object: answering needs no display. Qt's own options
        // are unknown here, which does not matter for finding these two.
        QCommandLineParser early;
        describe(early);
        QStringList arguments;
        for (int i = 0; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        early.parse(arguments);
        if (early.isSet("help") || early.isSet("version")) {
            QCoreApplication core(argc, argv);
            early.process(core); // prints the answer and ends the process
        }
    }
    int code = 0;
    {
        QApplication application(argc, argv);
        // What remains once Qt has taken its own options: anything unknown is a usage error.
        QCommandLineParser parser;
        describe(parser);
        parser.process(application);
        WindowStart start;
        try {
            start.station = station::loadStationConfig(parser.value(kStationOption));
        } catch (const station::StationConfigError& e) {
            // Nothing runs on a station whose file is wrong until it is mended.
            std::fprintf(stderr, "%s: %s\n", product::kApplicationName, e.what());
            QMessageBox::critical(nullptr, product::kDisplayName, QString::fromUtf8(e.what()));
            return 2;
        }
        if (parser.isSet(kDesktopOption))
            start.outputFolder = QString::fromStdString(product::stateDirectory());
        code = runMainWindow({}, start);
    }
    return code;
}

int runMainWindow(const std::function<void(MainWindow&)>& afterShow, const WindowStart& start) {
    setLogLevel(LOG_DEBUG);
    QString logFile = product::kLogFileName;
    // A folder that cannot be made leaves the log where it would be without one.
    if (!start.outputFolder.isEmpty() && QDir().mkpath(start.outputFolder))
        logFile = QDir(start.outputFolder).filePath(logFile);
    openLogFile(logFile.toLocal8Bit().toStdString());
    logMessage(LOG_DEBUG, "Log started");

    // The settings rewrite later draws random values (a made-up MAC address) from this generator.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    (void)std::rand();

    nameApplication();

    auto window = std::make_unique<MainWindow>(nullptr);
    window->setOutputFolder(QFileInfo(logFile).absolutePath());
    window->setStation(start.station);
    window->show();
    if (afterShow)
        afterShow(*window);
    const int code = QApplication::exec();
    window.reset();
    logFinalMessage(LOG_DEBUG, "Exiting: %d", code);
    return code;
}
