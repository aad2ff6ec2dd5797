#pragma once
// One device connection, as both front ends make it: the bootloader procedure (open the address,
// identify the bootloader, negotiate the line speed) or the remote one (the service's TCP port, a
// short settling pause, identification), and the upgrade task an upload needs, set up with the
// upgrade's options. What cannot be done with this connection is refused here, before anything is
// written. Failures come back as typed results that carry the operator text a front end shows;
// nothing here talks to the operator.
//
// Used by one thread at a time, except cancel(), which any thread may call to end a connection
// attempt or a task's device request in progress.

#include "bundle/backupfile.h"
#include "bundle/genericbundle.h"
#include "l2bl/l2bldriver.h"
#include "log/product.h"
#include "rpu/rpudriver.h"
#include "tasks/backuptask.h"
#include "tasks/connectedunit.h"
#include "tasks/rputask.h"
#include "tasks/settingscopy.h"
#include "tasks/unitversions.h"
#include "tasks/upgradetask.h"
#include "tolvekio/deviceaddress.h"
#include "tolvekio/linemanager.h"
#include "tolvekio/tlmx.h"

#include <QMap>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <memory>

namespace history {
class HistoryStore;
struct MediumVersion;
}
#include <mutex>
#include <string>

// How an upload is to run, whatever its kind; each kind takes what applies to it.
struct UpgradeOptions {
    // Standard upgrade: then verify it (tasks/verifyoperation.h), reading every written file back
    // and comparing it before "Successfully done". Refused for a connection whose device cannot
    // read its files back.
    bool verifyAfterWriting = false;
    // Standard upgrade: compare the device with the bundle first and write nothing when it already
    // holds it (outcome Current). Refused, as verification is, for a device that cannot read back.
    bool skipCurrent = false;
    // Standard upgrade: where the copy of the unit's settings file goes before it is rewritten.
    QString settingsCopyDirectory = ".";
    // ... and whether one is kept at all: when it cannot be, the upgrade stops before writing.
    bool keepSettingsCopy = true;
    // Remote upgrade: the waits after the reboot request.
    RemoteTiming remoteTiming;
    // Standard upgrade: back the unit up into a file of its own in this folder first (empty: no
    // backup); the upgrade does not start when the backup does not end done. With skipCurrent, a
    // unit that already holds the firmware is not backed up: it will not be written.
    QString backupFolder;
    // ... read so (a backup before an upgrade is never partial).
    BackupReading backupReading;
    // Write an image even when the station history records a newer version on its medium.
    bool allowOlder = false;
    // The firmware file's name, as the upgrade's description names it (empty: "the firmware file").
    QString firmwareName;
};

class DeviceSession {
public:
    // Which driver is set (at most one at a time).
    enum class Mode { None, Bootloader, Remote };

    // Why a connection or a task creation did not succeed.
    enum class Failure {
        None,
        NoLine,            // no transport could open the address: "Unable to connect: " and why
        NoAnswer,          // the bootloader did not identify: "Unable to connect device"
        InvalidAddress,    // none of the address forms; the text names the address and the forms
        Error,             // an exception; the text is its message ("Unknown error" when it had none)
        RemoteUnreachable, // the remote service did not open or answer: "Unable to to connect device"...
        UnknownMode,       // an upload with no driver set: "Unknown mode"
        CannotVerify,      // verification, or the comparison of skipCurrent, asked of a device that
                           // cannot read its files back (a secure bootloader, a running device); no
                           // task was made, nothing was sent
        CannotRead,        // a backup or a restore asked of such a device (a backup before an
                           // upgrade too); no task was made. The text is the unit's own reason.
        Older,             // an image would take its medium back to an older version than the
                           // station history records (olderRefusal()); no task was made, nothing
                           // was written
    };

    struct Result {
        Result() = default;
        Result(Failure why, QString operatorText) : failure(why), text(std::move(operatorText)) {}
        Failure failure = Failure::None;
        QString text; // the operator text of the failure; empty on success
        // On success, what the operator should still know (a medium whose information the device
        // refused: its file system may then be misread).
        QStringList notices;
        bool ok() const { return failure == Failure::None; }
    };

    explicit DeviceSession(std::shared_ptr<tolvekio::LineManager> lines);

    // How the bootloader connections made from now on treat their line: how often a request that is
    // safe to repeat is sent again (-1: the driver's default), and the highest bit rate the speed
    // negotiation may choose (0: no cap).
    // The caps an operator may give, in bit/s.
    static constexpr int kLowestMaxSpeed = 300;
    static constexpr int kHighestMaxSpeed = 100000000;
    void setLineOptions(int retries, uint32_t maxSpeedBitsPerSecond) {
        m_retries = retries;
        m_maxSpeed = maxSpeedBitsPerSecond;
    }
    // The bit rate the connection's line runs at (0: none, or no UART rate governs it). Any thread.
    uint32_t lineRate() const;
    // Requests the bootloader driver sent again so far (0 without one).
    uint32_t retries() const { return m_l2blDriver ? m_l2blDriver->retries() : 0; }

    // The bootloader connection. Empties the remote driver first. When the address opens, the new
    // driver replaces the previous one even if it then fails to identify (the failed driver stays).
    // When no line opens, the text says why, as the transport told it.
    Result connectBootloader(const tolvekio::DeviceAddress& address);
    // The same for an address as the operator typed it; one that is none of the forms ends with
    // Failure::InvalidAddress (and empties nothing).
    Result connectBootloader(const std::string& address);

    // The remote connection: the address's tlmx line, a pause of `settleMs`, then the identification.
    // Empties the bootloader driver first; a failed driver stays set.
    Result connectRemote(const tolvekio::DeviceAddress& address, int settleMs = kRemoteSettleMs);
    // The same for HOST at `port`; a host that is no host name or IPv4 address ends with
    // Failure::InvalidAddress.
    Result connectRemote(const QString& host, int port = kDefaultRemotePort, int settleMs = kRemoteSettleMs);

    // The task an upload creates, set up with `options`: Task or SecureBootloaderTask over the
    // bootloader driver, RpuTask over the remote one; with a backup folder or verification, an
    // OperationRunner that backs the unit up, upgrades it and verifies it (those asked for).
    // Verification asked of a secure bootloader or a running device is refused first
    // (Failure::CannotVerify), a backup of one too (Failure::CannotRead), without a word to the
    // device. Creating a standard task reads the device's media, so it may
    // block and its errors come back as Failure::Error. The task is not started.
    Result createTask(const QSharedPointer<GenericBundle>& bundle, std::shared_ptr<UpgradeTask>& task,
                      const UpgradeOptions& options = UpgradeOptions());
    // What createTask refuses before a word to the device (Failure::CannotVerify), or success: a
    // front end that shows the plan first asks this before planning.
    Result refusal(const UpgradeOptions& options) const;

    // The station's history, which "before" versions are taken from (null: none); the front end
    // hands in the station's own and keeps it alive as long as the session.
    void setHistory(const history::HistoryStore* history) { m_history = history; }
    // The versions an upload of `bundle` would move the connected unit's media between (see
    // tasks/unitversions.h). Reads the unit's identity (a standard bootloader's settings file) and the
    // history; a history that cannot be read is logged and leaves the versions unknown. Empty
    // without a driver.
    QList<VersionChange> versionChanges(GenericBundle& bundle);
    // For each medium of the connected unit, the version its last finished upgrade wrote there, as
    // the history records it (empty without a history or when the unit's identity is unknown). Reads
    // the unit's identity; a history or an identity that cannot be read is logged and gives none.
    QMap<int, history::MediumVersion> recordedVersions();
    // Those the last createTask() found (also when it refused the upload as older).
    const QList<VersionChange>& versions() const { return m_versions; }

    // A backup of the connected standard bootloader into `path` (BackupTask), or the restore of
    // `record` onto it (RestoreTask); refused for a secure bootloader or a running device
    // (Failure::CannotRead, the text says why), or with no driver (Failure::UnknownMode). Sends
    // nothing; the task is not started.
    // With `intoFolder`, `path` is a folder and the file is named after the unit (BackupTask).
    Result createBackupTask(const QString& path, std::shared_ptr<UpgradeTask>& task, bool intoFolder = false,
                            BackupReading reading = {});
    Result createRestoreTask(const BackupRecord& record, bool force, std::shared_ptr<UpgradeTask>& task);
    // The restore of a station copy of the unit's settings file (RestoreSettingsTask), refused as a
    // restore is.
    Result createRestoreSettingsTask(const SettingsCopy& copy, bool force,
                                     std::shared_ptr<UpgradeTask>& task);

    Mode mode() const;
    QSharedPointer<L2blDriver> bootloaderDriver() const { return m_l2blDriver; }
    std::shared_ptr<RpuDriver> remoteDriver() const { return m_rpuDriver; }
    // The unit behind the driver that is set (null without one): what it can do, its file systems,
    // settings and identity.
    std::shared_ptr<ConnectedUnit> unit() const { return m_unit; }

    // Drops the bootloader driver (the window does so when it closes; a running task keeps its own).
    void releaseBootloader() {
        m_l2blDriver.reset();
        if (m_unit && m_unit->isBootloader())
            m_unit.reset();
    }

    // Cancels the packet channel of the current connection (or the next one, when called while a
    // line is still being opened), so a request waiting for the device ends at once. Any thread.
    void cancel();

    static constexpr int kDefaultRemotePort = product::kRemotePort;
    static constexpr int kRemoteSettleMs = 400;

private:
    // The unit's answer as a result: Failure::CannotRead with its reason, or UnknownMode without a
    // unit.
    Result capable(Capability (ConnectedUnit::*question)() const) const;
    void hookCancel(UpgradeTask& task);
    // Whether the unit already holds what `upgrade` (made with skipCurrent) would write, by its own
    // plan: a unit that will not be written needs no backup first.
    static bool holdsAlready(UpgradeTask& upgrade);

    // Keeps the channel so that cancel() can reach it from another thread.
    void adopt(const std::shared_ptr<tolvekio::Tlmx>& tlmx);

    std::shared_ptr<tolvekio::LineManager> m_lines;
    QSharedPointer<L2blDriver> m_l2blDriver;
    std::shared_ptr<RpuDriver> m_rpuDriver;
    std::shared_ptr<ConnectedUnit> m_unit;
    const history::HistoryStore* m_history = nullptr;
    QList<VersionChange> m_versions;

    int m_retries = -1;
    uint32_t m_maxSpeed = 0;

    mutable std::mutex m_channelLock;
    std::shared_ptr<tolvekio::Tlmx> m_channel;
    bool m_cancelled = false;
};
