#include "tasks/upgradetask.h"

#include "log/log.h"

#include <algorithm>
#include <chrono>

namespace {

struct NamedPhase {
    UpgradePhase phase;
    const char* name;
};
// Both name lookups search this table, so a phase added to the enumeration needs a row here;
// without one phaseName() says "unknown", a text phaseFromName() rejects.
const NamedPhase kPhaseNames[] = {
    {UpgradePhase::Connected, "connected"},
    {UpgradePhase::Preparing, "preparing"},
    {UpgradePhase::Reading, "reading"},
    {UpgradePhase::Writing, "writing"},
    {UpgradePhase::Verifying, "verifying"},
    {UpgradePhase::Settings, "settings"},
    {UpgradePhase::Rebooting, "rebooting"},
    {UpgradePhase::Reconnecting, "reconnecting"},
    {UpgradePhase::CommitQuestion, "commit_question"},
    {UpgradePhase::Committing, "committing"},
    {UpgradePhase::RollingBack, "rolling_back"},
};

// How many byte reports an image's writing makes at most, beside those at its start and end.
constexpr int64_t kByteReportSteps = 100;

} // namespace

const char* outcomeName(TaskOutcomeKind kind) {
    switch (kind) {
    case TaskOutcomeKind::Running:
        return "running";
    case TaskOutcomeKind::Done:
        return "done";
    case TaskOutcomeKind::Current:
        return "current";
    case TaskOutcomeKind::Failed:
        return "failed";
    case TaskOutcomeKind::Stopped:
        return "stopped";
    case TaskOutcomeKind::CommitRequested:
        return "commit_requested";
    case TaskOutcomeKind::Committed:
        return "committed";
    case TaskOutcomeKind::RolledBack:
        return "rolled_back";
    }
    return "unknown";
}

QString operationName(OperationKind kind) {
    switch (kind) {
    case OperationKind::Upgrade:
        break;
    case OperationKind::Verify:
        return QObject::tr("the verification");
    case OperationKind::Backup:
        return QObject::tr("the backup");
    case OperationKind::Restore:
        return QObject::tr("the restore");
    case OperationKind::RestoreSettings:
        return QObject::tr("the settings restore");
    }
    return QObject::tr("the upgrade");
}

const char* phaseName(UpgradePhase phase) {
    for (const NamedPhase& named : kPhaseNames) {
        if (named.phase == phase)
            return named.name;
    }
    return "unknown";
}

bool phaseFromName(const QString& name, UpgradePhase& phase) {
    for (const NamedPhase& named : kPhaseNames) {
        if (name == QLatin1String(named.name)) {
            phase = named.phase;
            return true;
        }
    }
    return false;
}

UpgradeTask::UpgradeTask(QObject* parent) : QThread(parent) {
    // The phase travels through queued connections to the thread that shows it.
    qRegisterMetaType<UpgradePhase>("UpgradePhase");
}

TaskOutcome UpgradeTask::outcome() const {
    // Copying under the lock keeps kind and reason together; a reader can't get the kind of one
    // outcome with the reason of another.
    std::unique_lock<std::mutex> guard(m_lock);
    return m_outcome;
}

void UpgradeTask::setOutcome(TaskOutcomeKind kind, const QString& reason) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_outcome.kind = kind;
    m_outcome.reason = reason;
    m_outcome.partial = false;
}

void UpgradeTask::stop() {
    {
        // The flag changes under the lock that waitUnlessStopped() holds while testing it.
        // Otherwise a stop could fall between that test and the sleep, and the wait would run its
        // full time.
        std::unique_lock<std::mutex> guard(m_lock);
        m_stopRequested = true;
        m_wake.notify_all();
    }
    // The hook runs after the lock is released, so it may call outcome() without a deadlock and
    // can't hold up other threads at the lock.
    if (m_cancelHook)
        m_cancelHook();
}

bool UpgradeTask::waitUnlessStopped(int ms) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_wake.wait_for(guard, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                    [this] { return m_stopRequested.load(); });
    return !m_stopRequested;
}

void UpgradeTask::fail(const QString& text) {
    // The outcome is recorded before the message goes out, so a directly connected receiver that
    // calls outcome() already sees the failure.
    setOutcome(TaskOutcomeKind::Failed, text);
    emit message(text);
}

void UpgradeTask::succeed() {
    succeed("Successfully done");
}

void UpgradeTask::succeed(const QString& text, bool partial) {
    setOutcome(TaskOutcomeKind::Done);
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_outcome.partial = partial;
    }
    emit message(text);
}

void UpgradeTask::alreadyCurrent() {
    setOutcome(TaskOutcomeKind::Current);
    emit message("The unit already holds this firmware; nothing was written");
}

void UpgradeTask::enterPhase(UpgradePhase phase) {
    logMessage(LOG_DEBUG, "Phase: %s", phaseName(phase));
    emit phaseChanged(phase, 0, 0);
}

void UpgradeTask::beginImages(const QList<QByteArray>& images) {
    QList<int64_t> sizes;
    for (const QByteArray& image : images)
        sizes.append(image.size());
    beginImagesOfSizes(sizes);
}

void UpgradeTask::beginImagesOfSizes(const QList<int64_t>& sizes) {
    m_beganWriting = true;
    beginImageSizes(sizes);
}

void UpgradeTask::beginReading(const QList<int64_t>& sizes) {
    beginImageSizes(sizes, true);
}

void UpgradeTask::beginImageSizes(const QList<int64_t>& sizes, bool reading) {
    m_reading = reading;
    m_imageSizes = sizes;
    m_bytesTotal = 0;
    for (const int64_t size : sizes)
        m_bytesTotal += size;
    m_bytesBefore = 0;
    m_currentImage = -1;
    m_bytesReported = -1;
}

void UpgradeTask::startImage(int position, UpgradePhase phase) {
    if (position < 0 || position >= m_imageSizes.size())
        return;
    // The sum is rebuilt on each call instead of carried along, so starting the same image twice
    // doesn't count its predecessors twice. With sizes 100, 300 and 50, position 2 starts at 400.
    m_bytesBefore = 0;
    for (int i = 0; i < position; ++i)
        m_bytesBefore += m_imageSizes[i];
    m_currentImage = position;
    logMessage(LOG_DEBUG, "Phase: %s %d/%d", phaseName(phase), position + 1,
               static_cast<int>(m_imageSizes.size()));
    emit phaseChanged(phase, position + 1, static_cast<int>(m_imageSizes.size()));
    reportBytes(m_bytesBefore, true);
}

void UpgradeTask::imageProgress(int64_t done, int64_t total) {
    if (m_currentImage < 0 || total <= 0)
        return;
    const int64_t size = m_imageSizes[m_currentImage];
    // The writer's own count may include padding or a header: only its share is taken.
    const int64_t share = std::clamp<int64_t>(done, 0, total);
    // Scales the writer's count to the image's real size: 30 of 120 for an image of 1000 bytes
    // gives 250. Floating point keeps the product from overflowing 64 bits.
    const int64_t inImage = static_cast<int64_t>(static_cast<long double>(size) * share / total);
    reportBytes(m_bytesBefore + inImage, false);
}

void UpgradeTask::imagesWritten() {
    // With no current image, an imageProgress() call that arrives late is ignored.
    m_currentImage = -1;
    reportBytes(m_bytesTotal, true);
}

void UpgradeTask::reportBytes(int64_t done, bool always) {
    if (done == m_bytesReported || done < m_bytesReported)
        return;
    const int64_t step = std::max<int64_t>(1, m_bytesTotal / kByteReportSteps);
    if (!always && done != m_bytesTotal && m_bytesReported >= 0 && done - m_bytesReported < step)
        return;
    m_bytesReported = done;
    m_bytesMoved = done;
    if (m_reading)
        emit bytesRead(done, m_bytesTotal);
    else
        emit bytesWritten(done, m_bytesTotal);
}

TaskOutcome UpgradeTask::answer(CommitAnswer) {
    return {TaskOutcomeKind::Failed, tr("This upgrade asks no commit question")};
}

TaskOutcome UpgradeTask::answerCommitQuestion(CommitAnswer answerGiven) {
    // Both tests are needed: the flow records CommitRequested while its thread is still running. A
    // refusal is logged and returned, but it neither changes the stored outcome nor emits a
    // message.
    if (isRunning() || outcome().kind != TaskOutcomeKind::CommitRequested) {
        const TaskOutcome refused{TaskOutcomeKind::Failed, tr("The upgrade has not asked whether to commit")};
        logMessage(LOG_ERROR, "%s", refused.reason.toLocal8Bit().constData());
        return refused;
    }
    enterPhase(answerGiven == CommitAnswer::Commit ? UpgradePhase::Committing : UpgradePhase::RollingBack);
    TaskOutcome answered;
    try {
        answered = answer(answerGiven);
    } catch (const std::exception& e) {
        // An error of the line while the device was being told: the operator reads its text.
        const QString text = QString::fromLatin1(e.what());
        // An exception without text still gets a reason, so the operator never sees an empty
        // failure.
        answered = {TaskOutcomeKind::Failed, text.isEmpty() ? tr("Unknown error") : text};
    }
    // Neither kind is an end: storing CommitRequested would allow the question to be answered
    // again, and Running would look like a task still at work.
    if (answered.kind == TaskOutcomeKind::Running || answered.kind == TaskOutcomeKind::CommitRequested)
        answered = {TaskOutcomeKind::Failed, tr("The answer ended without a result")};
    // Only a failure turns into Stopped; a device that committed or rolled back despite the stop
    // request keeps that result.
    if (m_stopRequested && answered.kind == TaskOutcomeKind::Failed)
        answered.kind = TaskOutcomeKind::Stopped;
    setOutcome(answered.kind, answered.reason);
    if (answered.kind == TaskOutcomeKind::Failed || answered.kind == TaskOutcomeKind::Stopped) {
        logMessage(LOG_ERROR, "%s", answered.reason.toLocal8Bit().constData());
        emit message(answered.reason);
    }
    logMessage(LOG_DEBUG, "Answer ended: %s", outcomeName(answered.kind));
    return answered;
}

QString UpgradeTask::failureText(const QString& error) const {
    return tr("Unable to upload image: %1").arg(error);
}

void UpgradeTask::run() {
    runHere();
}

void UpgradeTask::runHere() {
    setOutcome(TaskOutcomeKind::Running);
    try {
        if (m_announcesPreparing)
            enterPhase(UpgradePhase::Preparing);
        flow();
    } catch (const std::exception& e) {
        const QString text = failureText(QString::fromLatin1(e.what()));
        setOutcome(TaskOutcomeKind::Failed, text);
        emit message(text);
    }
    const TaskOutcome ended = outcome();
    if (ended.kind == TaskOutcomeKind::Running) // a flow that returned without saying how it ended
        setOutcome(TaskOutcomeKind::Failed, tr("The upgrade ended without a result"));
    if (m_stopRequested && outcome().kind != TaskOutcomeKind::Done)
        setOutcome(TaskOutcomeKind::Stopped, outcome().reason);
    logMessage(LOG_DEBUG, "Task ended: %s", outcomeName(outcome().kind));
}
