#pragma once
// The standard bootloader upgrade: each image goes into the device file system its manifest entry
// names, then the device's settings file ("invariants") is rewritten so the unit's settings
// survive the new firmware. The steps are built (buildStandardUpgrade) and checked before the
// first write; the task carries out exactly those steps. Reading them all back is an operation of
// its own that follows it (tasks/verifyoperation.h).

#include "bundle/genericbundle.h"
#include "l2bl/l2bldriver.h"
#include "storage/filesystemmanager.h"
#include "storage/progresslistener.h"
#include "tasks/connectedunit.h"
#include "tasks/standardupgrade.h"
#include "tasks/upgradetask.h"

#include <QSharedPointer>

#include <memory>

class Task : public UpgradeTask, public ProgressListener {
    Q_OBJECT
public:
    // Runs in the thread that creates the task (the window's worker thread, the command line's main
    // thread) and already reads the device: the unit's file systems, scanned unless they were (the
    // scan every operation of the connection shares). Their errors propagate.
    Task(std::shared_ptr<ConnectedUnit> unit, QSharedPointer<GenericBundle> bundle,
         QObject* parent = nullptr);
    // The same over a unit of its own, on `driver`.
    Task(QSharedPointer<L2blDriver> driver, QSharedPointer<GenericBundle> bundle, QObject* parent = nullptr);

    // "Upgrade with NAME" (with the comparison of --skip-current).
    QString description() const override;
    // The upgrade's steps, built as the run builds them, in the plan's words; with skipCurrent the
    // unit is compared with the bundle (its files read back).
    QList<OperationPlan> plan() override;

    // Called by the file systems on the worker thread after each written block.
    void onProgress(int32_t done, int32_t total) override;

    // Where the copy of the device's settings file goes before it is rewritten (default: the
    // working directory), and the path of the copy made by the last run (empty when none).
    void setSettingsCopyDirectory(const QString& directory) { m_copyDirectory = directory; }
    QString settingsCopyPath() const { return m_copyPath; }
    // Whether the copy is kept (the default): a copy that cannot be kept then stops the upgrade before
    // its first write. Without, no copy is made. Set before start().
    void setKeepSettingsCopy(bool keep) { m_keepCopy = keep; }

    // A verification follows in the same list: its end, not this one, says "Successfully done"
    // (off by default). Set before start().
    void setVerifiedAfterwards(bool verified) { m_verifiedAfterwards = verified; }
    // The steps the last run carried out, every one of them written (null until a run wrote them
    // all): what a verification reads back. On the thread that runs the flow, once it has ended.
    std::shared_ptr<const StandardUpgrade> carriedOut() const { return m_carriedOut; }

    // Before writing, compare what the device holds with what the upgrade would write (the images
    // read back, the settings values the bundle sets); when they match, end with the outcome Current
    // and write nothing (off by default). Set before start().
    void setSkipCurrent(bool skip) { m_skipCurrent = skip; }
    bool skipCurrent() const { return m_skipCurrent; }

protected:
    void flow() override;

private:
    // Reads the rewritten settings file's blocks back (until two reads agree) and compares them with
    // what was written; false (after fail(), naming the copy of the settings) if they differ.
    bool settingsStoredRight(const SettingsStep& settings);
    // Writes the settings bytes read from the device next to the log, before anything rewrites them,
    // under a name no other copy has. Why it could not, or empty.
    QString keepSettingsCopy(const SettingsStep& settings);

    QSharedPointer<GenericBundle> m_bundle;
    std::shared_ptr<ConnectedUnit> m_unit;
    QSharedPointer<L2blDriver> m_driver;
    std::shared_ptr<FilesystemManager> m_fsManager; // the unit's
    int32_t m_filesDone = 0;
    int32_t m_filesTotal = 0;
    int m_lastPercent = -1; // the value of the last progress signal

    QString m_copyDirectory = ".";
    QString m_copyPath;
    bool m_keepCopy = true;

    bool m_verifiedAfterwards = false;
    std::shared_ptr<const StandardUpgrade> m_carriedOut;
    bool m_skipCurrent = false;
};
