#pragma once
// One record of the station history: what one operation did to one unit, as the station saw it. The
// record is plain data; the store (history/historystore.h) writes and reads it, and the JSON and CSV
// forms here are the only ones the front ends show.

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace history {

// Who a unit is: each field empty when unknown.
struct UnitId {
    QString systemType; // "202/0"
    QString deviceId;   // decimal, as the settings hold it
    QString mac;        // "00:11:22:33:44:55", lower case

    bool isEmpty() const { return systemType.isEmpty() && deviceId.isEmpty() && mac.isEmpty(); }
    bool operator==(const UnitId& o) const {
        return systemType == o.systemType && deviceId == o.deviceId && mac == o.mac;
    }
    bool operator!=(const UnitId& o) const { return !(*this == o); }
};

// One image of the firmware file the operation wrote (or would have written).
struct Image {
    QString name;    // the archive member
    QString type;    // "fpga", "mcu", ...
    int medium = 0;  // the device medium it goes to
    QString version; // the manifest's version_id; empty when it has none
    QString sha256;  // of the member, lower-case hexadecimal
};

struct Record {
    qint64 id = 0;       // given by the store; 0 before it is appended
    QDateTime time;      // when the operation ended, UTC
    QString station;     // the station's name
    QString address;     // as the command was given it
    qint64 lineRate = 0; // bit/s the line ran at; 0 when unknown (TCP, a remote service)
    UnitId before;       // the unit as the operation found it
    UnitId after;        // ... and as it left it (empty when not known)
    QString operation;   // "upgrade", "dry-run", "verify", "backup", "restore", ... (operationNames())
    QStringList options; // the options that shaped it ("--verify", "--skip-current", ...)
    QString bundleSha256;
    QList<Image> images;
    QString outcome;      // "done", "current", "failed", "stopped", "committed", "rolled_back", ...
    bool changed = false; // the operation began writing to the unit
    QString reason;       // why it failed; empty otherwise
    qint64 retries = 0;   // requests sent again
    qint64 bytes = 0;     // bytes written or read
    qint64 durationMs = 0;
    QString backup; // the backup or settings copy written; empty when none
    QString log;    // the log file of the run; empty when none

    // The unit the record is about: who it was after the operation, or before when that is unknown.
    UnitId unit() const { return after.isEmpty() ? before : after; }
};

// The operations a record may name, for a filter's check.
const QStringList& operationNames();

// The record as `history --json` prints it: time, station, address, unit (system_type, device_id,
// mac; before and after where they differ), operation, bundle_sha256, images, outcome, changed,
// reason, retries, duration_s, log, backup.
QJsonObject toJson(const Record& record);
QJsonArray toJson(const QList<Record>& records);

// The records as CSV, one header line and a line per record (fields quoted where they need it).
QString toCsv(const QList<Record>& records);
// One CSV field: quoted when it holds a separator, a quote or a line break (the history's listing
// and the fleet's report write theirs alike).
QString csvField(const QString& text);
// The header's columns.
const QStringList& csvColumns();

// The time as the history writes and compares it: UTC, ISO 8601 with milliseconds and a Z.
QString timeText(const QDateTime& time);

} // namespace history
