/*
 * Turns history records into the forms shown to users: JSON for one record or a list, and CSV with
 * a header and a row per record. Both forms take the time from timeText() and the unit from
 * Record::unit(), so they name the same moment and the same device. The conversions only read
 * their input, and the fixed name tables are built on first use. The CSV also carries the line
 * rate, the options and the bytes moved, which the JSON leaves out.
 */
#include "history/historyrecord.h"

#include <QRegularExpression>

namespace history {

namespace {

QJsonObject identity(const UnitId& unit) {
    QJsonObject doc;
    // Unknown fields are left out rather than written empty, so a unit with nothing known gives
    // {}.
    if (!unit.systemType.isEmpty())
        doc["system_type"] = unit.systemType;
    if (!unit.deviceId.isEmpty()) {
        bool ok = false;
        const qint64 id = unit.deviceId.toLongLong(&ok);
        // A device id that parses as a decimal number becomes a JSON number ("1234" gives 1234);
        // one that does not, such as "12ab", stays a string.
        doc["device_id"] = ok ? QJsonValue(id) : QJsonValue(unit.deviceId);
    }
    if (!unit.mac.isEmpty())
        doc["mac"] = unit.mac;
    return doc;
}

} // namespace

QString csvField(const QString& text) {
    static const QRegularExpression special("[,\"\r\n]");
    if (!text.contains(special))
        return text;
    QString quoted = text;
    // Inner quotes are doubled before the outer pair is added, or the outer pair would be doubled
    // too: a "b" becomes "a ""b""".
    quoted.replace('"', "\"\"");
    return '"' + quoted + '"';
}

const QStringList& operationNames() {
    static const QStringList names{"upgrade", "secure-upgrade",   "remote-upgrade", "dry-run",  "backup",
                                   "restore", "restore-settings", "commit",         "roll-back"};
    return names;
}

QString timeText(const QDateTime& time) {
    // The Z is literal text, so the conversion to UTC has to come first for it to be true.
    return time.toUTC().toString("yyyy-MM-ddTHH:mm:ss.zzz") + 'Z';
}

QJsonObject toJson(const Record& r) {
    QJsonObject unit = identity(r.unit());
    // Both sides appear only when the later state is known and differs. With r.after empty, unit()
    // already gives r.before.
    if (!r.after.isEmpty() && r.before != r.after) {
        unit["before"] = identity(r.before);
        unit["after"] = identity(r.after);
    }
    QJsonArray images;
    for (const Image& image : r.images)
        images.append(QJsonObject{{"name", image.name},
                                  {"type", image.type},
                                  {"medium", image.medium},
                                  {"version", image.version},
                                  {"sha256", image.sha256}});
    return QJsonObject{{"time", timeText(r.time)},
                       {"station", r.station},
                       {"address", r.address},
                       {"unit", unit},
                       {"operation", r.operation},
                       {"bundle_sha256", r.bundleSha256},
                       {"images", images},
                       {"outcome", r.outcome},
                       {"changed", r.changed},
                       {"reason", r.reason},
                       {"retries", r.retries},
                       {"duration_s", static_cast<double>(r.durationMs) / 1000.0},
                       {"log", r.log},
                       {"backup", r.backup}};
}

QJsonArray toJson(const QList<Record>& records) {
    QJsonArray array;
    for (const Record& r : records)
        array.append(toJson(r));
    return array;
}

const QStringList& csvColumns() {
    static const QStringList columns{"time",      "station",    "address",   "line_rate", "system_type",
                                     "device_id", "mac",        "operation", "options",   "bundle_sha256",
                                     "images",    "outcome",    "changed",   "reason",    "retries",
                                     "bytes",     "duration_s", "log",       "backup"};
    return columns;
}

QString toCsv(const QList<Record>& records) {
    QString text = csvColumns().join(',') + "\r\n";
    for (const Record& r : records) {
        const UnitId unit = r.unit();
        QStringList images;
        for (const Image& image : r.images)
            images << QString("%1 %2 medium %3 version %4 sha256 %5")
                          .arg(image.name, image.type)
                          .arg(image.medium)
                          .arg(image.version.isEmpty() ? "-" : image.version, image.sha256);
        // The values follow the order of csvColumns(), nineteen in both. Add or move one in both
        // places, or values land under the wrong heading. A duration of 1500 ms is written as
        // 1.500.
        const QStringList fields{timeText(r.time),
                                 r.station,
                                 r.address,
                                 QString::number(r.lineRate),
                                 unit.systemType,
                                 unit.deviceId,
                                 unit.mac,
                                 r.operation,
                                 r.options.join(' '),
                                 r.bundleSha256,
                                 images.join("; "),
                                 r.outcome,
                                 r.changed ? "true" : "false",
                                 r.reason,
                                 QString::number(r.retries),
                                 QString::number(r.bytes),
                                 QString::number(static_cast<double>(r.durationMs) / 1000.0, 'f', 3),
                                 r.log,
                                 r.backup};
        QStringList quoted;
        for (const QString& f : fields)
            quoted << csvField(f);
        text += quoted.join(',') + "\r\n";
    }
    return text;
}

} // namespace history
