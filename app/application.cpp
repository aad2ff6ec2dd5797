#include "app/application.h"

#include "log/log.h"
#include "log/product.h"
#include "app/mainwindow.h"

#include <QApplication>

#include <cstdlib>
#include <memory>
#include <ctime>

int runApplication(int argc, char** argv, const std::function<void(MainWindow&)>& afterShow) {
    int code = 0;
    {
        QApplication application(argc, argv);
        setLogLevel(LOG_DEBUG);
        openLogFile(product::kLogFileName);
        logMessage(LOG_DEBUG, "Log started");

        // The settings rewrite later draws random values (a made-up MAC address) from this generator.
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        (void)std::rand();

        QCoreApplication::setApplicationName(product::kApplicationName);
        QCoreApplication::setOrganizationName(product::kOrganisationName);

        auto window = std::make_unique<MainWindow>(nullptr);
        window->show();
        if (afterShow)
            afterShow(*window);
        code = application.exec();
        window.reset();
        logMessage(LOG_DEBUG, "Exiting: %d", code);
    }
    return code;
}
