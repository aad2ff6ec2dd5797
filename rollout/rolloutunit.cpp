#include "rollout/rolloutunit.h"

#include <algorithm>

int RolloutUnit::imagesWritten() const {
    if (ended() && (outcome == UnitOutcome::Current || outcome == UnitOutcome::Skipped))
        return 0;
    return pastWriting ? images : std::max(0, image - 1);
}

QString RolloutUnit::stateName() const {
    switch (state) {
    case State::Waiting:
        return "waiting";
    case State::Running:
        return phaseKnown ? phaseName(phase) : "starting";
    case State::Ended:
        break;
    }
    return unitOutcomeName(outcome);
}

QString RolloutUnit::stoppedHolds(const QString& rerun) const {
    if (!changed()) {
        if (phaseKnown && phase == UpgradePhase::Reading)
            return QString("stopped while backing it up (file %1 of %2): nothing was written to the unit")
                .arg(image)
                .arg(images);
        return "stopped before writing: the unit holds what it held before";
    }
    if (!pastWriting)
        return QString("stopped while writing image %1 of %2: the unit is partly written; %3")
            .arg(std::max(1, image))
            .arg(std::max(1, images))
            .arg(rerun);
    switch (phase) {
    case UpgradePhase::Verifying:
        return QString("stopped while verifying: every image is written but not all were read back; %1")
            .arg(rerun);
    case UpgradePhase::Settings:
        return QString("stopped while rewriting the settings: every image is written, the settings file "
                       "may not be; %1")
            .arg(rerun);
    case UpgradePhase::Rebooting:
    case UpgradePhase::Reconnecting:
        return QString("stopped while the unit restarts: the new firmware was sent, not committed; %1")
            .arg(rerun);
    case UpgradePhase::CommitQuestion:
    case UpgradePhase::Committing:
    case UpgradePhase::RollingBack:
        return QString("stopped at the commit question: the unit may run the new firmware uncommitted; %1")
            .arg(rerun);
    default:
        break;
    }
    return QString("stopped after writing every image: the unit is written, its run did not end; %1")
        .arg(rerun);
}
