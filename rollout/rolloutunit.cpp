/*
 * Folds the events of a unit's process into the unit's fields one at a time, then works out from
 * those fields how far the run got and what a stopped unit holds. Events must arrive in the order
 * the process wrote them, because a phase after the images counts only once the writing phase was
 * seen. Nothing here clears beganWriting or pastWriting, so a later phase can't make a written
 * unit look untouched.
 */
#include "rollout/rolloutunit.h"

#include <algorithm>

void RolloutUnit::take(const UnitEvent& event) {
    switch (event.kind) {
    case UnitEvent::Kind::Identity:
        before = event.before;
        after = event.after;
        if (!event.versions.isEmpty())
            versions = event.versions;
        break;
    case UnitEvent::Kind::Phase:
        phaseKnown = true;
        phase = event.phase;
        if (event.phase == UpgradePhase::Writing) {
            beganWriting = true;
            image = event.image;
            images = event.images;
        } else if (event.phase == UpgradePhase::Reading) {
            // A backup counts its files in the same two fields but leaves beganWriting alone, so
            // imagesWritten() doesn't take them for images.
            image = event.image;
            images = event.images;
        } else if (event.phase > UpgradePhase::Writing && beganWriting) {
            // Relies on UpgradePhase declaring the phases after the images behind Writing.
            pastWriting = true;
        }
        break;
    case UnitEvent::Kind::Bytes:
        // Rounded down: 1 of 3 bytes gives 33. A total of 0 gives -1 instead of a division by
        // zero.
        percent = event.total > 0 ? static_cast<int>(event.done * 100 / event.total) : -1;
        break;
    case UnitEvent::Kind::Message:
        lastMessage = event.text;
        break;
    case UnitEvent::Kind::Progress: // the bar follows the bytes
    case UnitEvent::Kind::End:
    case UnitEvent::Kind::Other:
        break;
    }
}

int RolloutUnit::imagesWritten() const {
    if (!beganWriting || (ended() && (outcome == UnitOutcome::Current || outcome == UnitOutcome::Skipped)))
        return 0;
    // A unit done took every image, whether or not a phase came after the last.
    const bool all = pastWriting || (ended() && outcome == UnitOutcome::Done);
    // The image last begun isn't counted: stopped in image 2 of 3 gives 1. The max keeps an image
    // number of 0 from giving -1.
    return all ? images : std::max(0, image - 1);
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
    // changed() can rest on the process's end alone, with no writing phase seen; 0 of 0 then reads
    // as image 1 of 1.
    if (!pastWriting)
        return QString("stopped while writing image %1 of %2: the unit is partly written; %3")
            .arg(std::max(1, image))
            .arg(std::max(1, images))
            .arg(rerun);
    switch (phase) {
    case UpgradePhase::Verifying:
        // The verification follows the whole upgrade: the settings were rewritten before it began.
        return QString("stopped while verifying: every image and the settings are written, not all were "
                       "read back; %1")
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
    // pastWriting stays set whatever phase follows, so a phase without words of its own ends up
    // here.
    default:
        break;
    }
    return QString("stopped after writing every image: the unit is written, its run did not end; %1")
        .arg(rerun);
}
