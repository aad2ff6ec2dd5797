#pragma once
// How a unit of a rollout ended: the one list of outcome names that the fleet's events, its journal,
// its report, its summary and the Ansible collection use (the collection's copy,
// plugins/module_utils/tolvek_vocabulary.py, is made from this list and a test compares the two).

#include <QString>

#include <vector>

enum class UnitOutcome {
    Done,       // the unit's run ended done: the device confirmed everything
    Current,    // it already held the firmware; nothing was written
    Skipped,    // the journal records this unit (the same identity) done or current; nothing written
    Failed,     // its run failed, timed out or crashed; `reason` says why
    Stopped,    // an interrupt stopped it, or it had not started when the rollout was interrupted
    NotStarted, // the rollout was halted (canary, failure limit) before it started
};

struct UnitOutcomeInfo {
    UnitOutcome outcome;
    const char* name;    // as events, journal, report and summary write it
    bool succeeded;      // counts as a success of the rollout (exit status 0)
    const char* meaning; // one line for the documentation
};

// Every outcome, in the order above.
const std::vector<UnitOutcomeInfo>& unitOutcomes();
const char* unitOutcomeName(UnitOutcome outcome);
bool unitOutcomeSucceeded(UnitOutcome outcome);
// The outcome unitOutcomeName() calls `name`; false for any other text.
bool unitOutcomeFromName(const QString& name, UnitOutcome& outcome);
