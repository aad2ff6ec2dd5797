#pragma once
// The verification of a standard upgrade, an operation of its own that follows the upgrade in a
// list ("upgrade, then verify"): every file the upgrade wrote is read back through the unit's file
// systems, scanned afresh, and compared with its image a chunk at a time, and the settings file the
// upgrade rewrote with the bytes it wrote. A device that acknowledged a write it did not keep fails
// it with "Verification failed: <file> on medium <n>".

#include "bundle/genericbundle.h"
#include "tasks/connectedunit.h"
#include "tasks/standardupgrade.h"
#include "tasks/upgradetask.h"

#include <QSharedPointer>

#include <memory>

class Task;

class VerifyOperation : public UpgradeTask {
    Q_OBJECT
public:
    // Reads back what `upgrade`, a standard upgrade of `unit` with `bundle` that runs before it,
    // carried out. Reads nothing yet.
    VerifyOperation(std::shared_ptr<ConnectedUnit> unit, QSharedPointer<GenericBundle> bundle,
                    std::shared_ptr<Task> upgrade, QObject* parent = nullptr);

    OperationKind operationKind() const override { return OperationKind::Verify; }
    // "Verify the unit against NAME".
    QString description() const override;
    // The files it would read back and compare: those the upgrade would write now, and the settings
    // file when the upgrade rewrites it. Writes nothing, ever.
    QList<OperationPlan> plan() override;
    // It checks the upgrade before it: "upgrade, then verify" is an upgrade, and an upgrade that did
    // not end done fails the list in its own words.
    bool checksTheOneBefore() const override { return true; }

protected:
    void flow() override;
    QString failureText(const QString& error) const override;

private:
    // Reads the steps' images back; false (after fail()) at the first that differs.
    bool verifyImages(FilesystemManager& fileSystems, const QList<ImageStep>& steps);
    // Reads the settings file back and compares it with what was written; false (after fail()) if it differs.
    bool verifySettings(FilesystemManager& fileSystems, const SettingsStep& settings);

    std::shared_ptr<ConnectedUnit> m_unit;
    QSharedPointer<GenericBundle> m_bundle;
    std::shared_ptr<Task> m_upgrade;
};
