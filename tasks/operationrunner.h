#pragma once
// Runs a list of operations on one unit, in order, on the runner's own thread ("back up, then
// upgrade" is a list of two). Front ends follow the runner as they follow one operation: it passes on
// every operation's messages, phases, bytes and progress, and ends with the outcome of the last, or
// of the first that did not end done, whose reason then says that the next did not start (unless the
// next only checks it: "upgrade, then verify" fails with the upgrade's own words).

#include "tasks/upgradetask.h"

#include <QList>

#include <atomic>
#include <memory>

class OperationRunner : public UpgradeTask {
    Q_OBJECT
public:
    // `operations` are made and not started; the runner owns them from here on. Stopping the runner
    // stops the operation that runs.
    explicit OperationRunner(QList<std::shared_ptr<UpgradeTask>> operations, QObject* parent = nullptr);

    OperationKind operationKind() const override;
    OperationKind endedBy() const override;
    void moveWithOperations(QThread* thread) override;
    qint64 bytesMoved() const override;
    // The operations' descriptions in order: "Back the unit up into ..., then upgrade with ...".
    QString description() const override;
    // The operations' plans, in the order they would run.
    QList<OperationPlan> plan() override;
    // The operations, in the order they run.
    const QList<std::shared_ptr<UpgradeTask>>& operations() const { return m_operations; }

protected:
    void flow() override;
    // The question the last operation (a remote upgrade) ended with is answered by it.
    TaskOutcome answer(CommitAnswer answer) override;

private:
    QList<std::shared_ptr<UpgradeTask>> m_operations;
    std::atomic<int> m_ended{-1}; // the operation that decided the outcome; written by the flow
};
