#pragma once
// The station file: what every program on one station shares, read with QSettings (an INI file of
// top-level keys). The window and the command line read the same file, so a station is set up once.
//
//   name=bench-3                        the station in the history (default: the host name)
//   history=/var/lib/.../history.sqlite the history: a SQLite file, or postgresql://HOST/DB for a line
//   state=/var/lib/tolvek-upgrade       per-run logs, settings copies (default: the user's state folder)
//   trust=/etc/tolvek-upgrade/trust     certificates (and *.crl) firmware signatures are checked against
//   require-signature=true              refuse unsigned firmware files
//   backup-key=/etc/.../station.pem     the key and certificate that sign this station's backups
//
// A key the file does not know, or a value of the wrong form, is refused: a misspelt
// "require-signature" must not leave a station quietly accepting unsigned files.

#include <QString>

#include <stdexcept>

namespace station {

// The station file was given but cannot be read, or holds what it may not.
class StationConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct StationConfig {
    QString file;                  // the file read; empty when there was none
    QString name;                  // never empty
    QString history;               // a SQLite file's path or a postgresql:// URL; never empty
    QString stateFolder;           // never empty
    QString trustFolder;           // never empty
    bool requireSignature = false; // unsigned firmware files are refused
    QString backupKey;             // empty: backups are not signed
};

// The station file used when none is named.
inline constexpr const char* kDefaultStationFile = "/etc/tolvek-upgrade/station.conf";
// The trust folder used when the file names none.
inline constexpr const char* kDefaultTrustFolder = "/etc/tolvek-upgrade/trust";
// The history's file in the state folder, when the file names no history.
inline constexpr const char* kHistoryFileName = "history.sqlite";

// Reads the station file `path`, or the default one when `path` is empty. A default file that is not
// there gives the defaults; a named one that is not there, a file that cannot be read or parsed, an
// unknown key or a bad value throws StationConfigError naming the file and the key. Relative paths in
// the file are taken from the file's folder. Reads the file system only.
StationConfig loadStationConfig(const QString& path = QString());

} // namespace station
