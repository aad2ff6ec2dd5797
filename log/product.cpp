#include "log/product.h"

#include <QStandardPaths>

std::string product::comLinkDirectory() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return (data + "/" + kOrganisationName + "/" + kApplicationName + "/ports").toStdString();
}
