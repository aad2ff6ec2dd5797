/*
 * Builds the JSON objects the command line prints. Most functions return a fresh object with only
 * the keys of one event or document, and stamped() adds the contract's name, the time and the
 * address to it afterwards. What is not known is left out instead of written as null or zero, so a
 * reader tests whether a key is there. identity() and identityText() mirror each other: the second
 * turns the JSON of the first back into a unit to word it. Nothing is kept between calls.
 */
#include "cli/clievent.h"

#include "tasks/connectedunit.h"

#include <QDateTime>
#include <QStringList>

QJsonObject CliEvent::stamped(QJsonObject object, const QString& address) {
    object[kSchema] = kSchemaName;
    if (!object.contains(kTime))
        object[kTime] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    // Unlike the time, a non-empty address replaces one the object already has; an empty one
    // leaves it alone.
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
    // Only these two phases go image by image; for the others the two numbers are ignored.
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
    // Type 0 is written like any other and only a negative one counts as unknown, whereas for the
    // device id it is 0 that means unknown.
    if (unit.systemType >= 0)
        doc[kSystemType] = systemTypeName(SystemType(unit.systemType, unit.subtype));
    if (unit.deviceId != 0)
        doc[kDeviceId] = static_cast<qint64>(unit.deviceId);
    // At most the first six bytes are written, in lower-case hex: 02:00:00:00:12:67.
    if (!unit.mac.isEmpty())
        doc[kMac] = QString::fromLatin1(unit.mac.left(6).toHex(':'));
    return doc;
}

QString CliEvent::identityText(const QJsonObject& identity) {
    // Read back into the unit's identity, so the words are those the window uses.
    UnitIdentity unit;
    unit.known = true;
    const QStringList type = identity.value(kSystemType).toString().split('/');
    // A missing type reads as an empty string, which splits into one part, so the unit keeps its
    // default type instead of getting 0/0.
    if (type.size() == 2) {
        unit.systemType = type[0].toInt();
        unit.subtype = type[1].toInt();
    }
    // JSON numbers are doubles, which hold each 32-bit id exactly; a missing id reads as 0, the
    // value identity() leaves out.
    unit.deviceId = static_cast<quint32>(identity.value(kDeviceId).toDouble());
    unit.mac = QByteArray::fromHex(identity.value(kMac).toString().remove(':').toLatin1());
    return describeIdentity(unit);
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
        // An image with neither version known still gets its entry, with image and medium only, so
        // the array has as many entries as `changes`.
        QJsonObject doc = version(change);
        doc[kImage] = change.image;
        doc["medium"] = change.medium;
        array.append(doc);
    }
    return array;
}

QJsonObject CliEvent::signer(const signing::Signer& signer) {
    return QJsonObject{{"subject", signer.subject}, {"fingerprint", signer.fingerprintText()}};
}

QJsonObject CliEvent::end(const QString& outcome, int exit, const QString& reason, bool changed) {
    QJsonObject event{{kEvent, kEnd}, {kOutcome, outcome}, {kExit, exit}, {kChanged, changed}};
    if (!reason.isEmpty())
        event[kReason] = reason;
    return event;
}
