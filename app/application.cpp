#include "application.h"

#include "log.h"
#include "mainwindow.h"

#include <QApplication>

#include <cstdlib>
#include <ctime>

int runApplication(int argc, char** argv, const std::function<void(MainWindow&)>& afterShow) {
    int code = 0;
    {
        QApplication application(argc, argv);
        setLogLevel(LOG_DEBUG);
        openLogFile("tolvek-upgrade.log");
        logMessage(LOG_DEBUG, "Log started");

        // The settings rewrite later draws random values (a made-up MAC address) from this generator.
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        (void)std::rand();

        QCoreApplication::setApplicationName("tolvek-upgrade");
        QCoreApplication::setOrganizationName("Krenmar");

        auto* window = new MainWindow(nullptr);
        window->show();
        if (afterShow)
            afterShow(*window);
        code = application.exec();
        delete window;
        logMessage(LOG_DEBUG, "Exiting: %d", code);
    }
    return code;
}
