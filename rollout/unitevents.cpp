/*
 * Turns one JSON object from a unit's process into a typed UnitEvent. A kind is set only after the
 * fields it depends on have passed their checks, so an unsuitable line stays Kind::Other, which
 * RolloutUnit::take() ignores. The remaining fields fall back to a default when they are missing.
 */
#include "rollout/unitevents.h"

#include "tasks/unitversions.h"

#include <QJsonArray>
#include <QJsonValue>

namespace {

using N = UnitEventNames;

// A missing key and a number in quotes, such as "12", both fail here, where integer() would
// quietly give 0.
bool isNumber(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).isDouble();
}

qint64 integer(const QJsonObject& object, const char* key) {
    return static_cast<qint64>(object.value(QLatin1String(key)).toDouble());
}

QString text(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).toString();
}

// The "versions" of a unit or end event, in versionsText()'s words.
QString versionsOf(const QJsonObject& line) {
    // A missing or non-array value gives an empty list; an entry that is no object still adds a
    // change, with empty texts and medium 0.
    QList<VersionChange> changes;
    for (const QJsonValue& value : line.value(QLatin1String(N::kVersions)).toArray()) {
        const QJsonObject o = value.toObject();
        VersionChange change;
        change.image = text(o, N::kImage);
        change.medium = static_cast<int>(integer(o, "medium"));
        change.before = text(o, N::kBefore);
        change.after = text(o, N::kAfter);
        changes.append(change);
    }
    return versionsText(changes);
}

} // namespace

UnitEvent decodeUnitEvent(const QJsonObject& line) {
    UnitEvent e;
    const QString kind = text(line, N::kEvent);
    if (kind == QLatin1String(N::kMessage) && line.value(QLatin1String(N::kText)).isString()) {
        e.kind = UnitEvent::Kind::Message;
        e.text = text(line, N::kText);
    } else if (kind == QLatin1String(N::kPhase) && phaseFromName(text(line, N::kPhase), e.phase)) {
        e.kind = UnitEvent::Kind::Phase;
        // Missing numbers give 0 of 0 and don't reject the phase.
        e.image = static_cast<int>(integer(line, N::kImage));
        e.images = static_cast<int>(integer(line, N::kImages));
    } else if (kind == QLatin1String(N::kProgress) && isNumber(line, N::kCurrent) &&
               isNumber(line, N::kTotal)) {
        e.kind = UnitEvent::Kind::Progress;
        e.done = integer(line, N::kCurrent);
        e.total = integer(line, N::kTotal);
    } else if (kind == QLatin1String(N::kBytes) && isNumber(line, N::kDone) && isNumber(line, N::kTotal)) {
        e.kind = UnitEvent::Kind::Bytes;
        e.done = integer(line, N::kDone);
        e.total = integer(line, N::kTotal);
    } else if (kind == QLatin1String(N::kEnd) && line.value(QLatin1String(N::kOutcome)).isString()) {
        e.kind = UnitEvent::Kind::End;
        e.outcome = text(line, N::kOutcome);
        e.reason = text(line, N::kReason);
        // A missing status has to stay distinct from an exit status of 0, which integer() alone
        // would return.
        e.exit = isNumber(line, N::kExit) ? static_cast<int>(integer(line, N::kExit)) : -1;
        e.changed = line.value(QLatin1String(N::kChanged)).toBool();
        e.versions = versionsOf(line);
    } else if (kind == QLatin1String(N::kUnit) && line.value(QLatin1String(N::kBefore)).isObject()) {
        e.kind = UnitEvent::Kind::Identity;
        e.before = line.value(QLatin1String(N::kBefore)).toObject();
        // Only the identity before the run is required; a missing one after it becomes an empty
        // object, and take() replaces any earlier one with it.
        e.after = line.value(QLatin1String(N::kAfter)).toObject();
        e.versions = versionsOf(line);
    }
    return e;
}
