#pragma once
// The machine-readable output of tolvek-upgrade-cli, written in one place: upload, remote, backup and
// restore write events (--json, one object a line), list, inspect, info and the dry runs one document.
// The events' names and keys, and the reading of a unit's event lines, are the units' own vocabulary
// (rollout/unitevents.h: the rollout engine reads the units' events with it); this adds the documents
// and writes both. schema/ holds a JSON Schema for each document and each event kind; every field
// written here is named there, and a field added here without its schema fails the tests.
//
// Every document and every line carries "schema":"tolvek-upgrade/1" and "time" (UTC, ISO 8601 with
// milliseconds); those of a single-unit command also "address". A system type is written "T/S".
// Documents carry "document" (list, inspect, info, upload_plan, restore_plan, restore_settings_plan),
// events "event" (rollout/unitevents.h lists them). In the unit event, U is
// "system_type":"T/S","device_id":N,"mac":"..", each left out when unknown, and "after" comes only
// when the run ended done or current; the end event's outcome is outcomeName() ("failed" when it ended
// before a task ran), "changed" whether anything was written, "retries" the requests sent again.
// The unit and end events of an upload and a remote upgrade add "versions":[V...]: for each image V
// "image","medium","before","after" (the version its medium had and gets, each left out when
// unknown; "versions" itself left out when none is known).
// fleet adds "address" to each event of a device; a device's end is the rollout engine's record of it
// (Rollout::endRecord: the outcome names of rollout/unitoutcome.h, "device_outcome" the child's own
// and "phase" the last it reported), and the run ends with
//   {"event":"summary","done":[A...],"current":[A...],"skipped":[A...],
//    "failed":[{"address","reason","phase"}],"stopped":[...],"not_started":[A...],"units":[...],"exit":N}

#include "device/systemtype.h"
#include "rollout/unitevents.h"
#include "signing/signaturecheck.h"
#include "tasks/unitversions.h"
#include "tasks/upgradetask.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

struct CliEvent : UnitEventNames {
    static constexpr const char* kDocument = "document";
    // The documents.
    static constexpr const char* kListDocument = "list";
    static constexpr const char* kInspectDocument = "inspect";
    static constexpr const char* kInfoDocument = "info";
    static constexpr const char* kUploadPlanDocument = "upload_plan";
    static constexpr const char* kRestorePlanDocument = "restore_plan";
    static constexpr const char* kRestoreSettingsPlanDocument = "restore_settings_plan";
    static constexpr const char* kWouldChange = "would_change"; // what a plan would write
    static constexpr const char* kSigner = "signer"; // who signed the file: "subject", "fingerprint"
    static constexpr const char* kVersion = "version";

    // `object` with the contract's name, the time (unless it has one: an event passed on keeps its
    // own) and, when not empty, the unit's address.
    static QJsonObject stamped(QJsonObject object, const QString& address = QString());
    // A document of kind `document` (kListDocument, ...), to be filled in and stamped.
    static QJsonObject document(const char* document);
    // A system type as every document and event writes it: "202/0".
    static QString systemTypeName(const SystemType& systemType);

    // The events.
    static QJsonObject message(const QString& text);
    static QJsonObject phaseEntered(UpgradePhase phase, int image, int images);
    static QJsonObject progress(int current, int total);
    static QJsonObject bytes(qint64 done, qint64 total);
    // `reason` is left out when empty.
    // {"subject":S,"fingerprint":"AB:CD:.."}: who signed a file.
    static QJsonObject signer(const signing::Signer& signer);
    static QJsonObject end(const QString& outcome, int exit, const QString& reason, bool changed);
    // `after` is left out when not known, `versions` when none of them is known.
    static QJsonObject unit(const UnitIdentity& before, const UnitIdentity& after,
                            const QList<VersionChange>& versions = QList<VersionChange>());
    // One image's versions: "before" and "after", each left out when unknown.
    static QJsonObject version(const VersionChange& change);
    // Each image's: "image", "medium" and version()'s keys.
    static QJsonArray versions(const QList<VersionChange>& changes);
    // A unit's identity as the unit event carries it; empty when not known.
    static QJsonObject identity(const UnitIdentity& unit);
    // Such an identity in operator words: "system type 202/0, device id 4711, MAC 02:00:00:00:12:67"
    // (what is known of it; "an unknown unit" when nothing is).
    static QString identityText(const QJsonObject& identity);
};
