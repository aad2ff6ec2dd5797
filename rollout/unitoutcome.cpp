/*
 * Answers questions about how a unit ended from one static table with a row per outcome, so that
 * its name, success flag and documentation text stay together. The lookups scan the rows in both
 * directions: from the enum value to the name or flag, and from a name back to the value.
 */
#include "rollout/unitoutcome.h"

#include "tasks/upgradetask.h"

const std::vector<UnitOutcomeInfo>& unitOutcomes() {
    // A unit's own run ends with the task's outcome names; the rollout adds the three of its own.
    static const std::vector<UnitOutcomeInfo> outcomes{
        {UnitOutcome::Done, outcomeName(TaskOutcomeKind::Done), true,
         "the unit's run ended done: the device confirmed everything written"},
        {UnitOutcome::Current, outcomeName(TaskOutcomeKind::Current), true,
         "the unit already held the firmware; nothing was written"},
        {UnitOutcome::Skipped, "skipped", true,
         "the journal records this unit (the same identity) done or current for this firmware file; it was "
         "identified, nothing was written"},
        {UnitOutcome::Failed, outcomeName(TaskOutcomeKind::Failed), false,
         "the unit's run failed, took too long or crashed; the reason says why"},
        {UnitOutcome::Stopped, outcomeName(TaskOutcomeKind::Stopped), false,
         "an interrupt stopped the unit, or came before it started; the reason says what it holds"},
        {UnitOutcome::NotStarted, "not_started", false,
         "the rollout was halted (a canary unit or the failure limit) before the unit started"},
    };
    return outcomes;
}

const char* unitOutcomeName(UnitOutcome outcome) {
    for (const UnitOutcomeInfo& info : unitOutcomes()) {
        if (info.outcome == outcome)
            return info.name;
    }
    // Reached only for a value that has no row in the table, such as an enumerator added without
    // one.
    return "unknown";
}

bool unitOutcomeSucceeded(UnitOutcome outcome) {
    for (const UnitOutcomeInfo& info : unitOutcomes()) {
        if (info.outcome == outcome)
            return info.succeeded;
    }
    // A value without a row counts as not succeeded.
    return false;
}

bool unitOutcomeFromName(const QString& name, UnitOutcome& outcome) {
    for (const UnitOutcomeInfo& info : unitOutcomes()) {
        // The match is exact, case included: "Skipped" finds nothing. Without a match `outcome`
        // keeps what the caller put in it.
        if (name == QLatin1String(info.name)) {
            outcome = info.outcome;
            return true;
        }
    }
    return false;
}
