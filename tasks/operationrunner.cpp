/*
 * Drives a list of operations from one flow(), each run to its end on the runner's thread before
 * the next starts. Signals of the operations are re-emitted as the runner's own, and their
 * writing, identities and outcome are carried over into the runner's state. m_ended holds the
 * index of the latest operation started, which lets endedBy() tell from another thread which one
 * decided the outcome. The first operation that does not end Done ends the list.
 */
#include "tasks/operationrunner.h"

#include "log/log.h"

OperationRunner::OperationRunner(QList<std::shared_ptr<UpgradeTask>> operations, QObject* parent)
    : UpgradeTask(parent), m_operations(std::move(operations)) {
    setAnnouncesPreparing(false);
    for (const std::shared_ptr<UpgradeTask>& op : m_operations) {
        // Emitted on the runner's thread, passed on from there as the runner's own.
        connect(op.get(), &UpgradeTask::message, this, &UpgradeTask::message, Qt::DirectConnection);
        connect(op.get(), &UpgradeTask::progress, this, &UpgradeTask::progress, Qt::DirectConnection);
        connect(op.get(), &UpgradeTask::phaseChanged, this, &UpgradeTask::phaseChanged, Qt::DirectConnection);
        connect(op.get(), &UpgradeTask::bytesWritten, this, &UpgradeTask::bytesWritten, Qt::DirectConnection);
        connect(op.get(), &UpgradeTask::bytesRead, this, &UpgradeTask::bytesRead, Qt::DirectConnection);
    }
    // The hook holds its own copy of the list, so the operations stay alive as long as it does. It
    // calls stop() on every operation, not just the running one.
    auto operationsToStop = m_operations;
    setCancelHook([operationsToStop] {
        for (const std::shared_ptr<UpgradeTask>& op : operationsToStop)
            op->stop();
    });
}

// moveToThread() takes along only an object's children, and the operations are held by shared
// pointer, so each is moved by its own call.
void OperationRunner::moveWithOperations(QThread* thread) {
    for (const std::shared_ptr<UpgradeTask>& op : m_operations)
        op->moveWithOperations(thread);
    moveToThread(thread);
}

OperationKind OperationRunner::operationKind() const {
    // The last operation that does something: a verification after an upgrade leaves it an upgrade.
    for (int i = m_operations.size() - 1; i >= 0; --i) {
        if (!m_operations[i]->checksTheOneBefore())
            return m_operations[i]->operationKind();
    }
    // Reached with an empty list or one made up only of checks.
    return OperationKind::Upgrade;
}

OperationKind OperationRunner::endedBy() const {
    const int ended = m_ended.load();
    // m_ended is -1 until the flow starts its first operation; until then the list's overall kind
    // is the answer.
    if (ended < 0 || ended >= m_operations.size())
        return operationKind();
    return m_operations[ended]->operationKind();
}

QString OperationRunner::description() const {
    QStringList parts;
    for (const std::shared_ptr<UpgradeTask>& op : m_operations) {
        QString text = op->description();
        // The operations after the first continue one sentence.
        if (!parts.isEmpty() && !text.isEmpty())
            text[0] = text[0].toLower();
        parts << text;
    }
    return parts.join(tr(", then "));
}

QList<OperationPlan> OperationRunner::plan() {
    QList<OperationPlan> plans;
    for (const std::shared_ptr<UpgradeTask>& op : m_operations)
        plans += op->plan();
    return plans;
}

void OperationRunner::flow() {
    for (int i = 0; i < m_operations.size(); ++i) {
        // Catches a stop that arrives between two operations, or before the first, so that the
        // next one is not started.
        if (stopRequested()) {
            setOutcome(TaskOutcomeKind::Stopped);
            return;
        }
        UpgradeTask& op = *m_operations[i];
        // Set before the run, so endedBy() already names this operation while it is working.
        m_ended = i;
        op.runHere();
        // Makes the runner's beganWriting() cover all operations so far, which the wording of the
        // reason below relies on.
        if (op.beganWriting())
            noteWriting();
        const TaskOutcome ended = op.outcome();
        const bool last = i == m_operations.size() - 1;
        if (last) {
            setUnitIdentity(op.unitBefore(), op.unitAfter());
            setOutcome(ended.kind, ended.reason);
            return;
        }
        // With a backup followed by an upgrade, a failed backup ends the run as failed, and its
        // reason gains the note that the upgrade did not start. The kind is passed on unchanged,
        // so a stopped backup leaves the runner stopped.
        if (ended.kind != TaskOutcomeKind::Done) {
            // The next operation is the one that did not start; one that only checks this one adds
            // nothing to its reason.
            const UpgradeTask& next = *m_operations[i + 1];
            if (next.checksTheOneBefore()) {
                setUnitIdentity(op.unitBefore(), op.unitAfter());
                setOutcome(ended.kind, ended.reason);
                return;
            }
            const QString name = operationName(next.operationKind());
            const QString rest = beganWriting() ? tr("; %1 did not start").arg(name)
                                                : tr("; %1 did not start, nothing was written").arg(name);
            setOutcome(ended.kind, ended.reason + rest);
            logMessage(LOG_ERROR, "%s", (ended.reason + rest).toLocal8Bit().constData());
            return;
        }
    }
    // Only an empty list gets here, since the last operation returns from inside the loop.
    setOutcome(TaskOutcomeKind::Done);
}

// An empty list has no operation to ask, so the base class answers.
TaskOutcome OperationRunner::answer(CommitAnswer given) {
    if (m_operations.isEmpty())
        return UpgradeTask::answer(given);
    return m_operations.last()->answerCommitQuestion(given);
}

// Operations that did not start are asked too, so the sum needs no knowledge of how far the list
// got.
qint64 OperationRunner::bytesMoved() const {
    qint64 total = 0;
    for (const std::shared_ptr<UpgradeTask>& op : m_operations)
        total += op->bytesMoved();
    return total;
}
