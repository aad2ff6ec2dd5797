#pragma once
// Writing a station copy of a unit's settings file (the invariants-...bin file an upgrade keeps before
// it rewrites the settings) back onto the unit as its settings file: over the file the unit lists,
// damaged or not, or, when it lists none, into the place its file system gives a new one. The copy's
// identity (its system type, and its MAC address and device id as the unit's model reads them) is
// checked against the unit's before any write, the step is worked out on a planning copy of the file
// system (the dry run describes it and the run carries out exactly it), and what was written is read
// back, as the unit will read it.

#include "device/systemtype.h"
#include "l2bl/l2bldriver.h"
#include "storage/filesystemmanager.h"
#include "storage/placement.h"
#include "storage/progresslistener.h"
#include "tasks/connectedunit.h"
#include "tasks/settingscopy.h"
#include "tasks/upgradetask.h"

#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <memory>

struct SettingsRestorePlan {
    SystemType deviceType;
    UnitIdentity device;             // the unit as its settings say now (as far as they can be read)
    bool deviceSettingsRead = false; // the unit's settings file was found and parsed to its end
    QString deviceSettingsProblem;   // ... why not: missing, damaged, unreadable
    SettingsCopy copy;
    UnitIdentity copied;            // the copy's identity, read with the chunk kinds of the unit's model
    QString identityProblem;        // why the copy is not of this unit; empty when nothing says so
    QString identityNote;           // what could not be compared (a unit whose settings cannot be read)
    bool forced = false;            // the identity problem was overridden
    int32_t position = -1;          // the file system the copy goes to
    std::shared_ptr<Filesystem> fs; // ... that one (not the planning copy)
    Placement placement;            // ... and where, made by a planning copy of it
    QString reason;                 // the first reason the restore cannot go ahead; empty when it can

    bool canGoAhead() const { return reason.isEmpty(); }
    // Whether the copy goes over a file the unit lists (else into a new entry).
    bool replaces() const { return placement.action == Placement::Action::Replace; }
    // The lines of the dry run: the unit, the copy, the identity, the step.
    QStringList describe() const;
};

// Works the restore of `copy` out on the device whose file systems `manager` has scanned, of
// `deviceType`. Reads the device (listings, the settings file); never writes. Transport errors and
// time-outs propagate; a settings file that cannot be read is the plan's to say.
SettingsRestorePlan buildSettingsRestorePlan(FilesystemManager& manager, const SystemType& deviceType,
                                             const SettingsCopy& copy, bool force);
// The same for the bootloader behind `driver` (initialized, standard), as a unit of its own: scans its
// media first.
SettingsRestorePlan planSettingsRestore(const QSharedPointer<L2blDriver>& driver, const SettingsCopy& copy,
                                        bool force);

class RestoreSettingsTask : public UpgradeTask, public ProgressListener {
    Q_OBJECT
public:
    // Sends nothing; the run reads and writes the device.
    RestoreSettingsTask(std::shared_ptr<ConnectedUnit> unit, SettingsCopy copy, bool force,
                        QObject* parent = nullptr);
    // The same over a unit of its own, on `driver`.
    RestoreSettingsTask(QSharedPointer<L2blDriver> driver, SettingsCopy copy, bool force,
                        QObject* parent = nullptr);

    void onProgress(int32_t done, int32_t total) override;
    OperationKind operationKind() const override { return OperationKind::RestoreSettings; }
    // "Restore the settings of the unit from COPY".
    QString description() const override;
    // The step the run would take (buildSettingsRestorePlan on the unit's file systems).
    QList<OperationPlan> plan() override;

protected:
    void flow() override;
    // "Unable to restore the settings: %1": no image of a firmware file is uploaded.
    QString failureText(const QString& error) const override;

private:
    std::shared_ptr<ConnectedUnit> m_unit;
    QSharedPointer<L2blDriver> m_driver;
    SettingsCopy m_copy;
    bool m_force = false;
};
