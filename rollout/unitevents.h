#pragma once
// A unit's machine-readable events, as a unit's process writes them (tolvek-upgrade-cli --json: one
// JSON object a line) and as whoever follows units reads them (the rollout engine; a window's station
// view): the event names and keys in one vocabulary, and the reading of a line into a typed
// UnitEvent. The front ends write their events with these names; schema/ holds a JSON Schema for
// each event kind.
//
//   {"event":"message","text":T}                     an operator message
//   {"event":"phase","phase":P}                      the operation entered phase P (phaseName());
//                                                    "writing" adds "image":I,"images":N (I from 1),
//                                                    and so does a backup's "reading" (file I of N)
//   {"event":"progress","current":C,"total":T}       the standard upgrade's bar: C percent of T (100)
//   {"event":"bytes","done":D,"total":T}             bytes of the images the device has taken, of T
//                                                    (a backup: bytes of the files read)
//   {"event":"unit","before":U,"after":U}            who the unit was before its run and after it
//   {"event":"end","outcome":O,"exit":N,"changed":B} how the run ended, "reason" when not done

#include "rollout/rolloutunit.h"

#include <QJsonObject>

struct UnitEventNames {
    // The contract's name and version: fields are only added within a major version.
    static constexpr const char* kSchema = "schema";
    static constexpr const char* kSchemaName = "tolvek-upgrade/1";
    static constexpr const char* kTime = "time";

    // The kinds.
    static constexpr const char* kEvent = "event";
    static constexpr const char* kMessage = "message";
    static constexpr const char* kPhase = "phase";
    static constexpr const char* kProgress = "progress";
    static constexpr const char* kBytes = "bytes";
    static constexpr const char* kUnit = "unit";
    static constexpr const char* kEnd = "end";
    static constexpr const char* kSummary = "summary"; // a rollout's last line, not a unit's

    // The keys.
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
    static constexpr const char* kChanged = "changed"; // what was written
    static constexpr const char* kRetries = "retries"; // end of a run: requests sent again
    static constexpr const char* kBefore = "before";
    static constexpr const char* kAfter = "after";
    static constexpr const char* kSystemType = "system_type";
    static constexpr const char* kDeviceId = "device_id";
    static constexpr const char* kMac = "mac";
    static constexpr const char* kVersions = "versions"; // unit, end: each image's versions
    // The keys of the rollout's own records of a unit (Rollout::endRecord) and of its summary.
    static constexpr const char* kDeviceOutcome = "device_outcome";
    static constexpr const char* kImagesWritten = "images_written";
    static constexpr const char* kDurationS = "duration_s";
    static constexpr const char* kUnits = "units";
};

// One line of a unit's process as a typed event. Kind::Other for an object that is none of the
// unit's events: an unknown kind, a phase this program does not know, a field missing or of the
// wrong type, a rollout's summary.
UnitEvent decodeUnitEvent(const QJsonObject& line);
