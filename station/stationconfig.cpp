/*
 * Reads a station's settings from an INI file into a StationConfig and fills in defaults for what
 * the file leaves out. Problems found on the way go through refuse(), which throws, so a caller
 * gets a whole configuration or none. Values are gathered first and defaults applied last, because
 * the default history lies inside whichever state folder was settled on.
 */
#include "station/stationconfig.h"

#include "log/product.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QSysInfo>

namespace station {

namespace {

const char* const kName = "name";
const char* const kHistory = "history";
const char* const kState = "state";
const char* const kTrust = "trust";
const char* const kRequireSignature = "require-signature";
const char* const kBackupKey = "backup-key";

[[noreturn]] void refuse(const QString& file, const QString& why) {
    throw StationConfigError(QString("The station file %1 %2").arg(file, why).toStdString());
}

// A path as the file gives it, taken from the file's folder when relative.
QString pathValue(const QSettings& settings, const char* key, const QString& folder, const QString& file) {
    const QString value = settings.value(key).toString().trimmed();
    if (value.isEmpty())
        refuse(file, QString("gives %1 no value").arg(key));
    // An absolute value stays where it points; "../trust" in /etc/station/x.ini becomes
    // /etc/trust, whatever the working directory is.
    return QDir::cleanPath(QDir(folder).absoluteFilePath(value));
}

} // namespace

StationConfig loadStationConfig(const QString& path) {
    StationConfig config;
    const QString file = path.isEmpty() ? QString(kDefaultStationFile) : path;
    const QFileInfo info(file);
    const bool present = info.exists();
    // Only a file the caller named must exist; a missing default file just means defaults
    // throughout.
    if (!present && !path.isEmpty())
        refuse(file, "does not exist");

    // Empty means "not given" in these three: a key present with an empty value is refused, so the
    // defaults below cannot hide one.
    QString history, state, trust;
    if (present) {
        if (!info.isFile() || !info.isReadable())
            refuse(file, "cannot be read");
        QSettings settings(file, QSettings::IniFormat);
        if (settings.status() != QSettings::NoError)
            refuse(file, "is not a settings file (KEY=VALUE lines)");
        const QStringList known{kName, kHistory, kState, kTrust, kRequireSignature, kBackupKey};
        // A misspelt key stops the load, where skipping it would quietly leave a setting such as
        // require-signature at its default. Keys under a section arrive as "section/key" and so
        // are refused too, except those under [General], which QSettings gives without a prefix.
        for (const QString& key : settings.allKeys()) {
            if (!known.contains(key))
                refuse(
                    file,
                    QString("has a key it may not have: \"%1\" (it may have %2)").arg(key, known.join(", ")));
        }
        const QString folder = info.absolutePath();
        config.file = info.absoluteFilePath();
        if (settings.contains(kName)) {
            config.name = settings.value(kName).toString().trimmed();
            if (config.name.isEmpty())
                refuse(file, "gives name no value");
        }
        if (settings.contains(kHistory)) {
            history = settings.value(kHistory).toString().trimmed();
            if (history.isEmpty())
                refuse(file, "gives history no value");
            // A value with "://" is kept as written, since treating it as a relative path would
            // mangle it.
            if (!history.contains("://"))
                history = QDir::cleanPath(QDir(folder).absoluteFilePath(history));
        }
        if (settings.contains(kState))
            state = pathValue(settings, kState, folder, file);
        if (settings.contains(kTrust))
            trust = pathValue(settings, kTrust, folder, file);
        if (settings.contains(kRequireSignature)) {
            // Lower-cased, so "Yes" counts as yes. An empty value matches neither list and is
            // refused, not read as false.
            const QString value = settings.value(kRequireSignature).toString().trimmed().toLower();
            if (value == "true" || value == "yes" || value == "1")
                config.requireSignature = true;
            else if (value == "false" || value == "no" || value == "0")
                config.requireSignature = false;
            else
                refuse(file, QString("gives require-signature \"%1\", not true or false").arg(value));
        }
        if (settings.contains(kBackupKey))
            config.backupKey = pathValue(settings, kBackupKey, folder, file);
    }

    if (config.name.isEmpty())
        config.name = QSysInfo::machineHostName();
    // Must be set before the history line, which builds on it.
    config.stateFolder = state.isEmpty() ? QString::fromStdString(product::stateDirectory()) : state;
    config.history = history.isEmpty() ? QDir(config.stateFolder).filePath(kHistoryFileName) : history;
    config.trustFolder = trust.isEmpty() ? QString(kDefaultTrustFolder) : trust;
    return config;
}

} // namespace station
