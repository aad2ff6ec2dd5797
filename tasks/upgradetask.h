#pragma once
// What every upgrade task shares: a worker thread that runs one flow, the operator messages and
// progress it emits, and a typed outcome that front ends read once the thread has finished, so that
// nothing decides success from a message's text.

#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

// How a flow ended.
enum class TaskOutcomeKind {
    Running,         // not started, or still running
    Done,            // the device confirmed everything the flow did
    Failed,          // the flow stopped; `reason` is the message that said why
    Stopped,         // stop() ended it before it finished
    CommitRequested, // a remote upgrade reached the commit question
};

struct TaskOutcome {
    TaskOutcomeKind kind = TaskOutcomeKind::Running;
    QString reason;
};

// Short lower-case name of an outcome kind, for logs and machine-readable output.
const char* outcomeName(TaskOutcomeKind kind);

class UpgradeTask : public QThread {
    Q_OBJECT
public:
    explicit UpgradeTask(QObject* parent = nullptr);

    // How the flow ended; Running until the thread has finished. Any thread.
    TaskOutcome outcome() const;

    // Asks the running flow to end at once: waits inside the flow return, and the hook below cancels
    // the device channel so that a request in progress ends too. Any thread; returns at once.
    void stop();
    bool stopRequested() const { return m_stopRequested.load(); }

    // Called by stop(), from the stopping thread: cancels whatever the flow may be blocked on.
    void setCancelHook(std::function<void()> hook) { m_cancelHook = std::move(hook); }

signals:
    // `current` of `total`; the standard upgrade reports percent of 100.
    void progress(int current, int total);
    void message(QString msg);

protected:
    // Runs flow(); an exception ends it with "Unable to upload image: %1". The outcome is set before
    // the thread's finished() is emitted.
    void run() final;
    virtual void flow() = 0;

    // Emits `text` and records the flow as failed with that reason. The flow returns after it.
    void fail(const QString& text);
    // Emits "Successfully done" and records the flow as done.
    void succeed();
    void setOutcome(TaskOutcomeKind kind, const QString& reason = QString());

    // Waits `ms` unless stop() comes first; false when stopped.
    bool waitUnlessStopped(int ms);

private:
    // Standard types rather than Qt's: ThreadSanitizer sees the order they make between threads.
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    TaskOutcome m_outcome;
    std::atomic<bool> m_stopRequested{false};
    std::function<void()> m_cancelHook;
};
