#include "tasks/upgradetask.h"

#include "log/log.h"

#include <chrono>

const char* outcomeName(TaskOutcomeKind kind) {
    switch (kind) {
    case TaskOutcomeKind::Running:
        return "running";
    case TaskOutcomeKind::Done:
        return "done";
    case TaskOutcomeKind::Failed:
        return "failed";
    case TaskOutcomeKind::Stopped:
        return "stopped";
    case TaskOutcomeKind::CommitRequested:
        return "commit_requested";
    }
    return "unknown";
}

UpgradeTask::UpgradeTask(QObject* parent) : QThread(parent) {}

TaskOutcome UpgradeTask::outcome() const {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_outcome;
}

void UpgradeTask::setOutcome(TaskOutcomeKind kind, const QString& reason) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_outcome.kind = kind;
    m_outcome.reason = reason;
}

void UpgradeTask::stop() {
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_stopRequested = true;
        m_wake.notify_all();
    }
    if (m_cancelHook)
        m_cancelHook();
}

bool UpgradeTask::waitUnlessStopped(int ms) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_wake.wait_for(guard, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] { return m_stopRequested.load(); });
    return !m_stopRequested;
}

void UpgradeTask::fail(const QString& text) {
    setOutcome(TaskOutcomeKind::Failed, text);
    emit message(text);
}

void UpgradeTask::succeed() {
    setOutcome(TaskOutcomeKind::Done);
    emit message("Successfully done");
}

void UpgradeTask::run() {
    setOutcome(TaskOutcomeKind::Running);
    try {
        flow();
    } catch (const std::exception& e) {
        const QString text = tr("Unable to upload image: %1").arg(QString::fromLatin1(e.what()));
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
