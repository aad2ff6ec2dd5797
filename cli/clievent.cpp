#include "cli/clievent.h"

#include <QDateTime>
#include <QJsonValue>

namespace {

bool isNumber(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).isDouble();
}

qint64 integer(const QJsonObject& object, const char* key) {
    return static_cast<qint64>(object.value(QLatin1String(key)).toDouble());
}

} // namespace

QJsonObject CliEvent::stamped(QJsonObject object, const QString& address) {
    object[kSchema] = kSchemaName;
    if (!object.contains(kTime))
        object[kTime] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    if (!address.isEmpty())
        object[kAddress] = address;
    return object;
}

QJsonObject CliEvent::document(const char* document) {
    return {{kDocument, document}};
}

QString CliEvent::systemTypeName(const SystemType& systemType) {
    return QString("%1/%2").arg(systemType.type).arg(systemType.subtype);
}

QJsonObject CliEvent::message(const QString& text) {
    return {{kEvent, kMessage}, {kText, text}};
}

QJsonObject CliEvent::phaseEntered(UpgradePhase phase, int image, int images) {
    QJsonObject event{{kEvent, kPhase}, {kPhase, phaseName(phase)}};
    if (phase == UpgradePhase::Writing || phase == UpgradePhase::Reading) {
        event[kImage] = image;
        event[kImages] = images;
    }
    return event;
}

QJsonObject CliEvent::progress(int current, int total) {
    return {{kEvent, kProgress}, {kCurrent, current}, {kTotal, total}};
}

QJsonObject CliEvent::bytes(qint64 done, qint64 total) {
    return {{kEvent, kBytes}, {kDone, done}, {kTotal, total}};
}

QJsonObject CliEvent::identity(const UnitIdentity& unit) {
    QJsonObject doc;
    if (!unit.known)
        return doc;
    if (unit.systemType >= 0)
        doc[kSystemType] = systemTypeName(SystemType(unit.systemType, unit.subtype));
    if (unit.deviceId != 0)
        doc[kDeviceId] = static_cast<qint64>(unit.deviceId);
    if (!unit.mac.isEmpty())
        doc[kMac] = QString::fromLatin1(unit.mac.left(6).toHex(':'));
    return doc;
}

QJsonObject CliEvent::unit(const UnitIdentity& before, const UnitIdentity& after,
                           const QList<VersionChange>& versions) {
    QJsonObject event{{kEvent, kUnit}, {kBefore, identity(before)}};
    if (after.known)
        event[kAfter] = identity(after);
    if (versionsKnown(versions))
        event[kVersions] = CliEvent::versions(versions);
    return event;
}

QJsonObject CliEvent::version(const VersionChange& change) {
    QJsonObject doc;
    if (!change.before.isEmpty())
        doc[kBefore] = change.before;
    if (!change.after.isEmpty())
        doc[kAfter] = change.after;
    return doc;
}

QJsonArray CliEvent::versions(const QList<VersionChange>& changes) {
    QJsonArray array;
    for (const VersionChange& change : changes) {
        QJsonObject doc = version(change);
        doc[kImage] = change.image;
        doc["medium"] = change.medium;
        array.append(doc);
    }
    return array;
}

QList<VersionChange> CliEvent::readVersions(const QJsonArray& array) {
    QList<VersionChange> changes;
    for (const QJsonValue& value : array) {
        const QJsonObject doc = value.toObject();
        VersionChange change;
        change.image = doc.value(kImage).toString();
        change.medium = doc.value("medium").toInt();
        change.before = doc.value(kBefore).toString();
        change.after = doc.value(kAfter).toString();
        changes.append(change);
    }
    return changes;
}

QJsonObject CliEvent::end(const QString& outcome, int exit, const QString& reason, bool changed) {
    QJsonObject event{{kEvent, kEnd}, {kOutcome, outcome}, {kExit, exit}, {kChanged, changed}};
    if (!reason.isEmpty())
        event[kReason] = reason;
    return event;
}

CliEvent CliEvent::read(const QJsonObject& object) {
    CliEvent e;
    const QString kind = object.value(kEvent).toString();
    if (kind == kMessage && object.value(kText).isString()) {
        e.kind = Kind::Message;
        e.text = object.value(kText).toString();
    } else if (kind == kPhase && phaseFromName(object.value(kPhase).toString(), e.phase)) {
        e.kind = Kind::Phase;
        e.image = static_cast<int>(integer(object, kImage));
        e.images = static_cast<int>(integer(object, kImages));
    } else if (kind == kProgress && isNumber(object, kCurrent) && isNumber(object, kTotal)) {
        e.kind = Kind::Progress;
        e.current = integer(object, kCurrent);
        e.total = integer(object, kTotal);
    } else if (kind == kBytes && isNumber(object, kDone) && isNumber(object, kTotal)) {
        e.kind = Kind::Bytes;
        e.current = integer(object, kDone);
        e.total = integer(object, kTotal);
    } else if (kind == kEnd && object.value(kOutcome).isString()) {
        e.kind = Kind::End;
        e.outcome = object.value(kOutcome).toString();
        e.reason = object.value(kReason).toString();
        e.exit = isNumber(object, kExit) ? static_cast<int>(integer(object, kExit)) : -1;
        e.changed = object.value(kChanged).toBool();
        e.imageVersions = readVersions(object.value(kVersions).toArray());
    } else if (kind == kUnit && object.value(kBefore).isObject()) {
        e.kind = Kind::Unit;
        e.before = object.value(kBefore).toObject();
        e.after = object.value(kAfter).toObject();
        e.imageVersions = readVersions(object.value(kVersions).toArray());
    } else if (kind == kSummary) {
        e.kind = Kind::Summary;
    }
    return e;
}
