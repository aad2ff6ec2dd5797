#pragma once
// Runs an upgrade task as a front end does and follows it by its typed events: the phases it enters,
// the bytes the device has taken, the messages and progress it shows, and the outcome it ends with.
// Every wait is for an event or for the task's end, bounded by a limit that only stops a broken
// test; nothing waits a fixed time.
//
//   Task task(driver, bundle);
//   tasktest::TaskRecorder seen(task);
//   task.start();
//   ASSERT_TRUE(seen.waitForPhase(UpgradePhase::Writing));
//   task.stop();
//   EXPECT_EQ(tasktest::waitForOutcome(task).kind, TaskOutcomeKind::Stopped);

#include "tasks/upgradetask.h"
#include "tests/common/printers.h"

#include <QObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Failures name outcomes and phases as the front ends do.
inline void PrintTo(TaskOutcomeKind kind, std::ostream* os) {
    *os << outcomeName(kind);
}
inline void PrintTo(UpgradePhase phase, std::ostream* os) {
    *os << phaseName(phase);
}

namespace tasktest {

// Generous: a task against a simulated device ends in seconds; this only stops a broken test.
constexpr int kTaskLimitMs = 120000;

// Everything a task reports, in order, caught on the thread that emits it (the answer to a commit
// question included). Make it before the task starts; it stops listening when it goes.
class TaskRecorder {
public:
    explicit TaskRecorder(UpgradeTask& task) : m_task(task) {
        QObject::connect(
            &task, &UpgradeTask::phaseChanged, &m_context,
            [this](UpgradePhase phase, int index, int count) {
                std::string entry = phaseName(phase);
                if (index > 0)
                    entry += " " + std::to_string(index) + "/" + std::to_string(count);
                record([&] {
                    m_phases.push_back(phase);
                    m_entries.push_back("phase " + entry);
                });
            },
            Qt::DirectConnection);
        QObject::connect(
            &task, &UpgradeTask::bytesWritten, &m_context,
            [this](qint64 done, qint64 total) {
                record([&] {
                    m_bytes.emplace_back(done, total);
                    m_entries.push_back("bytes " + std::to_string(done) + "/" + std::to_string(total));
                });
            },
            Qt::DirectConnection);
        QObject::connect(
            &task, &UpgradeTask::bytesRead, &m_context,
            [this](qint64 done, qint64 total) {
                record([&] {
                    m_bytesRead.emplace_back(done, total);
                    m_entries.push_back("read " + std::to_string(done) + "/" + std::to_string(total));
                });
            },
            Qt::DirectConnection);
        QObject::connect(
            &task, &UpgradeTask::message, &m_context,
            [this](const QString& text) {
                record([&] {
                    m_messages << text;
                    m_entries.push_back("message " + text.toStdString());
                });
            },
            Qt::DirectConnection);
        QObject::connect(
            &task, &UpgradeTask::progress, &m_context,
            [this](int current, int total) { record([&] { m_progress.emplace_back(current, total); }); },
            Qt::DirectConnection);
        QObject::connect(
            &task, &QThread::finished, &m_context, [this] { record([&] { m_finished = true; }); },
            Qt::DirectConnection);
    }
    // The task's thread may have recorded its last event (finished) just before the test's wait on it
    // returned; taking the lock once more orders that record before this object's memory is reused.
    // (Qt 5's thread hand-over is invisible to ThreadSanitizer, which otherwise reports the reuse.)
    ~TaskRecorder() { std::lock_guard<std::mutex> g(m_lock); }
    TaskRecorder(const TaskRecorder&) = delete;
    TaskRecorder& operator=(const TaskRecorder&) = delete;

    // Waits until the task has entered `phase` (true, also when it did before the call), or until it
    // ended without it or `limitMs` passed (false).
    bool waitForPhase(UpgradePhase phase, int limitMs = kTaskLimitMs) {
        std::unique_lock<std::mutex> g(m_lock);
        m_changed.wait_for(g, std::chrono::milliseconds(limitMs),
                           [&] { return entered(phase) || m_finished || m_task.isFinished(); });
        return entered(phase);
    }

    // The operator messages, in order.
    QStringList messages() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_messages;
    }
    // Each progress report: (current, total).
    std::vector<std::pair<int, int>> progress() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_progress;
    }
    // Each byte count: (done, total).
    std::vector<std::pair<int64_t, int64_t>> bytes() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_bytes;
    }
    // The byte counts of files read (a backup), as bytes() has those written.
    std::vector<std::pair<int64_t, int64_t>> bytesRead() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_bytesRead;
    }
    // The `done` of each byte count.
    std::vector<int64_t> bytesDone() const {
        std::vector<int64_t> done;
        for (const auto& b : bytes())
            done.push_back(b.first);
        return done;
    }
    // The phases entered, in order, by name; Writing with its image: "writing 1/2".
    std::vector<std::string> phases() const {
        std::vector<std::string> found;
        for (const std::string& e : entries())
            if (e.rfind("phase ", 0) == 0)
                found.push_back(e.substr(6));
        return found;
    }
    // Phases, byte counts and messages interleaved as they came: "phase writing 1/2",
    // "bytes 512/1536", "message File 1/2 uploaded".
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_entries;
    }

private:
    template <class F> void record(F change) {
        // Notified under the lock, so that the destructor's lock also waits for the notification.
        std::lock_guard<std::mutex> g(m_lock);
        change();
        m_changed.notify_all();
    }
    bool entered(UpgradePhase phase) const {
        for (UpgradePhase p : m_phases)
            if (p == phase)
                return true;
        return false;
    }

    UpgradeTask& m_task;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    QStringList m_messages;
    std::vector<std::pair<int, int>> m_progress;
    std::vector<std::pair<int64_t, int64_t>> m_bytes;
    std::vector<std::pair<int64_t, int64_t>> m_bytesRead;
    std::vector<UpgradePhase> m_phases;
    std::vector<std::string> m_entries;
    bool m_finished = false;
    // Last, so it goes first: its connections are gone before the rest.
    QObject m_context;
};

namespace detail {
inline void expectEnded(UpgradeTask& task, int limitMs) {
    ASSERT_TRUE(task.wait(static_cast<unsigned long>(limitMs)))
        << "the task did not end within " << limitMs << " ms";
}
} // namespace detail

// Waits for the task's thread to end and returns how the flow ended (Running, and a failed test,
// when it did not end within `limitMs`).
inline TaskOutcome waitForOutcome(UpgradeTask& task, int limitMs = kTaskLimitMs) {
    detail::expectEnded(task, limitMs);
    return task.outcome();
}

// Starts the task and waits for its outcome.
inline TaskOutcome runToOutcome(UpgradeTask& task, int limitMs = kTaskLimitMs) {
    task.start();
    return waitForOutcome(task, limitMs);
}

// Waits until `condition` holds of something the task does not report, a simulated device's
// request count, say (true), or `limitMs` passed (false). Looks again every millisecond.
inline bool waitUntil(const std::function<bool()>& condition, int limitMs = kTaskLimitMs) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace tasktest
