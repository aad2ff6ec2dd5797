#pragma once
// One unit of a rollout as the engine follows it, and the typed events its process reports.

#include "rollout/unitoutcome.h"
#include "tasks/upgradetask.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>

// One event of a unit's process, decoded by the rollout's UnitProtocol (decodeUnitEvent,
// rollout/unitevents.h, reads the events of tolvek-upgrade-cli --json).
struct UnitEvent {
    enum class Kind { Other, Message, Phase, Progress, Bytes, Identity, End };
    Kind kind = Kind::Other;
    QString text;                                 // Message
    UpgradePhase phase = UpgradePhase::Preparing; // Phase
    int image = 0, images = 0;                    // Phase: image `image` (from 1) of `images`
    qint64 done = 0, total = 0;                   // Bytes; Progress: `done` percent of `total`
    QJsonObject before, after;                    // Identity: the unit before and after its run
    QString outcome, reason;                      // End: the process's own outcome and reason
    int exit = -1;                                // End: the exit status it gives, -1 when it says none
    bool changed = false;                         // End: the process says it wrote to the unit
    QString versions; // Identity, End: each image's versions, "fw.bin on medium 1: 2.0 -> 2.1, ..."
};

struct RolloutUnit {
    enum class State { Waiting, Running, Ended };

    QString address;
    QString logPath;  // the log its process writes
    int maxSpeed = 0; // the highest bit rate of its line, from the address file; 0: the fleet's own
    State state = State::Waiting;
    UnitOutcome outcome = UnitOutcome::Failed; // once Ended
    bool canary = false;                       // one of the units run first

    // What its process reported.
    bool phaseKnown = false; // none yet: the process is starting
    UpgradePhase phase = UpgradePhase::Connected;
    int image = 0, images = 0; // the last image it began writing (from 1), of `images`
    bool beganWriting = false; // it entered the writing phase: from then on the unit is not as it was
    bool pastWriting = false;  // it reached a phase after the images
    int percent = -1;          // of the image bytes; -1 before the first count
    QString lastMessage;
    QString processOutcome;      // the outcome of its process's own end event
    QString reason;              // why it did not end done (for Stopped: what the unit holds)
    QString lastError;           // the last line its process wrote on standard error
    bool processChanged = false; // its process's end said it wrote
    QJsonObject before, after;   // its identity, as its process reported it
    QString versions;            // each image's versions, as its process reported them
    // The unit the journal records done or current at this address for the firmware file (its
    // identity, handed to its process); empty when none.
    QJsonObject journalUnit;
    bool otherUnit = false; // its process found another unit there than the journal's
    int exitCode = -1;
    qint64 durationMs = -1;

    // Follows the unit by one event of its run: its phase, images, bytes, last message and identity
    // (an End is the rollout's to read).
    void take(const UnitEvent& event);

    bool ended() const { return state == State::Ended; }
    bool succeeded() const { return ended() && unitOutcomeSucceeded(outcome); }
    // Whether anything was written to the unit: its process said so, or it had begun writing however
    // it was stopped (a process killed or interrupted twice sends no end of its own).
    bool changed() const { return processChanged || beganWriting; }
    // The images the unit took whole.
    int imagesWritten() const;
    // The outcome's name once ended; before, "waiting", or the phase it is in ("starting" before the
    // first).
    QString stateName() const;
    // What a stopped unit holds, as its last line says it: "stopped while writing image 2 of 2: the
    // unit is partly written; run the upload again". `rerun` names what to run again.
    QString stoppedHolds(const QString& rerun) const;
};
