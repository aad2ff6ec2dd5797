#include "log/product.h"

#include <QDir>
#include <QStandardPaths>
#include <QtGlobal>

std::string product::comLinkDirectory() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return (data + "/" + kOrganisationName + "/" + kApplicationName + "/ports").toStdString();
}

std::string product::stateDirectory() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 7, 0)
    const QString state = QStandardPaths::writableLocation(QStandardPaths::GenericStateLocation);
#else
    // Qt names the state folder only from 6.7 on; before, its place under the home folder.
    const QString state = QDir::homePath() + "/.local/state";
#endif
    return (state + "/" + kApplicationName).toStdString();
}
