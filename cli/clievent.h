#pragma once
// The machine-readable output of tolvek-upgrade-cli, named in one place: upload, remote, backup and
// restore write events (--json, one object a line), list, inspect, info and the dry runs one document;
// fleet reads its children's events through the same definitions and writes its own with them.
// schema/ holds a JSON Schema for each document and each event kind; every field written here is
// named there, and a field added here without its schema fails the tests.
//
// Every document and every line carries "schema":"tolvek-upgrade/1" and "time" (UTC, ISO 8601 with
// milliseconds); those of a single-unit command also "address". A system type is written "T/S".
// Documents carry "document" (list, inspect, info, upload_plan, restore_plan, restore_settings_plan),
// events "event":
//
//   {"event":"message","text":T}                     an operator message
//   {"event":"phase","phase":P}                      the upgrade entered phase P (phaseName());
//                                                    "writing" adds "image":I,"images":N (I from 1),
//                                                    and so does a backup's "reading" (file I of N)
//   {"event":"progress","current":C,"total":T}       the standard upgrade's bar: C percent of T (100)
//   {"event":"bytes","done":D,"total":T}             bytes of the images the device has taken, of T
//                                                    (a backup: bytes of the files read)
//   {"event":"unit","before":U,"after":U}            who the unit was before the upgrade and after it
//                                                    (U: "system_type":"T/S","device_id":N,"mac":"..",
//                                                    each left out when unknown; "after" only when done
//                                                    or current), and "versions":[V...]: for each image
//                                                    V "image","medium","before","after" (the version
//                                                    the medium had and gets, each left out when
//                                                    unknown; "versions" left out when none is known);
//                                                    the end event of an upload carries them too
//   {"event":"end","outcome":O,"exit":N,"changed":B} how the run ended (outcomeName(), "failed" when it
//                                                    ended before a task ran), with "reason" when not
//                                                    done; "changed" whether anything was written;
//                                                    "retries" the requests sent again
// fleet adds "address" to each event of a device; a device's end is the rollout engine's record of it
// (Rollout::endRecord: the outcome names of rollout/unitoutcome.h, "device_outcome" the child's own
// and "phase" the last it reported), and the run ends with
//   {"event":"summary","done":[A...],"current":[A...],"skipped":[A...],
//    "failed":[{"address","reason","phase"}],"stopped":[...],"not_started":[A...],"units":[...],"exit":N}

#include "device/systemtype.h"
#include "tasks/unitversions.h"
#include "tasks/upgradetask.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

struct CliEvent {
    enum class Kind { Other, Message, Phase, Progress, Bytes, Unit, End, Summary };

    // The contract's name and version: fields are only added within a major version.
    static constexpr const char* kSchema = "schema";
    static constexpr const char* kSchemaName = "tolvek-upgrade/1";
    static constexpr const char* kTime = "time";
    static constexpr const char* kDocument = "document";
    // The documents.
    static constexpr const char* kListDocument = "list";
    static constexpr const char* kInspectDocument = "inspect";
    static constexpr const char* kInfoDocument = "info";
    static constexpr const char* kUploadPlanDocument = "upload_plan";
    static constexpr const char* kRestorePlanDocument = "restore_plan";
    static constexpr const char* kRestoreSettingsPlanDocument = "restore_settings_plan";

    // Keys and kinds.
    static constexpr const char* kEvent = "event";
    static constexpr const char* kMessage = "message";
    static constexpr const char* kPhase = "phase";
    static constexpr const char* kProgress = "progress";
    static constexpr const char* kBytes = "bytes";
    static constexpr const char* kEnd = "end";
    static constexpr const char* kSummary = "summary";
    static constexpr const char* kText = "text";
    static constexpr const char* kImage = "image";
    static constexpr const char* kImages = "images";
    static constexpr const char* kCurrent = "current";
    static constexpr const char* kTotal = "total";
    static constexpr const char* kDone = "done";
    static constexpr const char* kOutcome = "outcome";
    static constexpr const char* kExit = "exit";
    static constexpr const char* kReason = "reason";
    static constexpr const char* kAddress = "address";
    static constexpr const char* kChanged = "changed";          // what was written
    static constexpr const char* kWouldChange = "would_change"; // what a plan would write
    static constexpr const char* kRetries = "retries"; // end of upload, backup, restore: requests sent again
    static constexpr const char* kUnit = "unit";
    static constexpr const char* kBefore = "before";
    static constexpr const char* kAfter = "after";
    static constexpr const char* kSystemType = "system_type";
    static constexpr const char* kDeviceId = "device_id";
    static constexpr const char* kMac = "mac";
    static constexpr const char* kUnits = "units";
    static constexpr const char* kVersion = "version";
    static constexpr const char* kVersions = "versions";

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
    static QJsonObject end(const QString& outcome, int exit, const QString& reason, bool changed);
    // `after` is left out when not known, `versions` when none of them is known.
    static QJsonObject unit(const UnitIdentity& before, const UnitIdentity& after,
                            const QList<VersionChange>& versions = QList<VersionChange>());
    // One image's versions: "before" and "after", each left out when unknown.
    static QJsonObject version(const VersionChange& change);
    // Each image's: "image", "medium" and version()'s keys.
    static QJsonArray versions(const QList<VersionChange>& changes);
    // versions() read back.
    static QList<VersionChange> readVersions(const QJsonArray& array);
    // A unit's identity as the unit event carries it; empty when not known.
    static QJsonObject identity(const UnitIdentity& unit);

    // An event as read back. Kind::Other for an object that is none of the above: an unknown kind, a
    // phase this program does not know, a field missing or of the wrong type.
    static CliEvent read(const QJsonObject& object);

    Kind kind = Kind::Other;
    QString text;                                 // Message
    UpgradePhase phase = UpgradePhase::Preparing; // Phase
    int image = 0, images = 0;                    // Phase: writing image `image` of `images`
    qint64 current = 0, total = 0;                // Progress (current of total), Bytes (done of total)
    QString outcome, reason;                      // End
    int exit = -1;                                // End
    bool changed = false;                         // End
    QJsonObject before, after;                    // Unit
    QList<VersionChange> imageVersions;           // Unit, End: each image's versions
};
