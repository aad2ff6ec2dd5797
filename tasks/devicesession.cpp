#include "tasks/devicesession.h"

#include "history/historystore.h"
#include "tasks/operationrecord.h"

#include "device/blockdeviceregistry.h"
#include "l2bl/standardl2bldriver.h"
#include "log/log.h"
#include "tasks/backuptask.h"
#include "tasks/operationrunner.h"
#include "tasks/restoresettingstask.h"
#include "tasks/restoretask.h"
#include "tasks/rputask.h"
#include "tasks/securebootloadertask.h"
#include "tasks/task.h"
#include "tasks/upgradeplan.h"
#include "tasks/verifyoperation.h"

#include <QThread>

#include <cstdint>
#include <optional>

namespace {

// An exception with an empty message still yields a text, so the operator is not shown a blank
// failure.
QString exceptionText(const std::exception& e) {
    const QString text = QString::fromLatin1(e.what());
    return text.isEmpty() ? QObject::tr("Unknown error") : text;
}

// The failure's operator text followed by the reason the transport gave, when it gave one.
QString withReason(const QString& text, const std::string& reason) {
    return reason.empty() ? text : text + ": " + QString::fromStdString(reason);
}

} // namespace

// `lines` must not be null: both connect calls open their line through it.
DeviceSession::DeviceSession(std::shared_ptr<tolvekio::LineManager> lines) : m_lines(std::move(lines)) {}

// Derived from the drivers instead of stored, so a driver that failed to identify counts too:
// after NoAnswer the mode is still Bootloader.
DeviceSession::Mode DeviceSession::mode() const {
    if (m_l2blDriver)
        return Mode::Bootloader;
    if (m_rpuDriver)
        return Mode::Remote;
    return Mode::None;
}

// Storing the channel and looking at m_cancelled happen under one lock. A cancel() from another
// thread therefore either finds the new channel or has left the flag for this call to see; in
// neither order is it lost.
void DeviceSession::adopt(const std::shared_ptr<tolvekio::Tlmx>& tlmx) {
    std::lock_guard<std::mutex> guard(m_channelLock);
    m_channel = tlmx;
    // The flag is not set back to false, so once a session is cancelled, each channel adopted
    // later is cancelled here as well.
    if (m_channel && m_cancelled)
        m_channel->cancel();
}

uint32_t DeviceSession::lineRate() const {
    std::lock_guard<std::mutex> guard(m_channelLock);
    return m_channel ? m_channel->bitRate() : 0;
}

void DeviceSession::cancel() {
    std::lock_guard<std::mutex> guard(m_channelLock);
    // While a line is still opening, m_channel is empty or belongs to the earlier connection. The
    // flag is what carries the request over to the channel that adopt() will store.
    m_cancelled = true;
    if (m_channel)
        m_channel->cancel();
}

DeviceSession::Result DeviceSession::connectBootloader(const std::string& address) {
    std::string invalid;
    const std::optional<tolvekio::DeviceAddress> parsed = tolvekio::DeviceAddress::parse(address, &invalid);
    if (!parsed)
        return {Failure::InvalidAddress, QString::fromStdString(invalid)};
    return connectBootloader(*parsed);
}

DeviceSession::Result DeviceSession::connectBootloader(const tolvekio::DeviceAddress& deviceAddress) {
    m_rpuDriver.reset();
    m_unit.reset();
    const std::string address = deviceAddress.lineAddress();
    logMessage(LOG_DEBUG, "Creating IO line: %s", address.c_str());
    try {
        const tolvekio::LineManager::Opening opened = m_lines->tryOpen(address);
        const std::shared_ptr<tolvekio::Tlmx>& tlmx = opened.tlmx;
        if (!tlmx)
            return {Failure::NoLine, withReason(QObject::tr("Unable to connect"), opened.failure)};
        adopt(tlmx);
        logMessage(LOG_DEBUG, "Line created: %08x",
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(tlmx.get())));
        auto driver = QSharedPointer<StandardL2blDriver>::create(tlmx);
        if (m_retries >= 0)
            driver->setRetries(static_cast<uint32_t>(m_retries));
        driver->setMaxSpeed(m_maxSpeed);
        m_l2blDriver = driver;
        m_unit = std::make_shared<ConnectedUnit>(m_l2blDriver);
        logMessage(LOG_DEBUG, "Initializing l2bl");
        if (!m_l2blDriver->initialize(address))
            return {Failure::NoAnswer,
                    withReason(QObject::tr("Unable to connect device"), m_l2blDriver->failureText())};
        m_l2blDriver->negotiateSpeed();
    } catch (const tolvekio::LineManager::InvalidAddressException& e) {
        return {Failure::InvalidAddress, exceptionText(e)};
    } catch (const std::exception& e) {
        return {Failure::Error, exceptionText(e)};
    } catch (...) {
        return {Failure::Error, QObject::tr("Unknown error")};
    }
    Result connected;
    for (const auto& [index, medium] : m_l2blDriver->blockDeviceRegistry()->entries()) {
        if (medium->mediumInfo().empty()) {
            const QString notice =
                QObject::tr("The device refused the information request for medium %1").arg(index);
            logMessage(LOG_WARNING, "%s", notice.toLocal8Bit().constData());
            connected.notices << notice;
        }
    }
    return connected;
}

// Joins the two parts into the single text parseRemote() takes: host "unit" and port 5000 become
// "unit:5000". A rejected text returns before either driver is touched.
DeviceSession::Result DeviceSession::connectRemote(const QString& host, int port, int settleMs) {
    const QString text = host + ":" + QString::number(port);
    std::string invalid;
    const std::optional<tolvekio::DeviceAddress> parsed =
        tolvekio::DeviceAddress::parseRemote(text.toStdString(), &invalid);
    if (!parsed)
        return {Failure::InvalidAddress, QString::fromStdString(invalid)};
    return connectRemote(*parsed, settleMs);
}

DeviceSession::Result DeviceSession::connectRemote(const tolvekio::DeviceAddress& remoteAddress,
                                                   int settleMs) {
    m_l2blDriver.reset();
    m_unit.reset();
    const std::string address = remoteAddress.lineAddress();
    const QString unreachable = QObject::tr("Unable to to connect device");
    try {
        const tolvekio::LineManager::Opening opened = m_lines->tryOpen(address);
        const std::shared_ptr<tolvekio::Tlmx>& tlmx = opened.tlmx;
        // Without a channel there is no driver to keep: a task on it would have nothing to talk to.
        if (!tlmx)
            return {Failure::RemoteUnreachable, withReason(unreachable, opened.failure)};
        adopt(tlmx);
        m_rpuDriver = std::make_shared<RpuDriver>(tlmx);
        m_unit = std::make_shared<ConnectedUnit>(m_rpuDriver);
        QThread::msleep(static_cast<unsigned long>(settleMs));
        if (!m_rpuDriver->initialize())
            return {Failure::RemoteUnreachable, unreachable};
    } catch (const std::exception& e) {
        // A time-out or a line error of the remote service: the operator sees that it is unreachable,
        // and the log keeps the cause.
        logMessage(LOG_ERROR, "Remote connection failed: %s", e.what());
        return {Failure::RemoteUnreachable, unreachable + ": " + exceptionText(e)};
    }
    return {};
}

DeviceSession::Result DeviceSession::refusal(const UpgradeOptions& options) const {
    // An unchecked upgrade must not pass for a checked one.
    const bool readable = m_unit && m_unit->canReadBack();
    if (options.skipCurrent && m_unit && !readable) {
        logMessage(LOG_ERROR, "Comparison impossible with this connection");
        return {Failure::CannotVerify,
                QObject::tr("Comparing the unit with the firmware file needs a standard bootloader: this "
                            "device cannot read its files back; nothing was written")};
    }
    if (options.verifyAfterWriting && m_unit && !readable) {
        logMessage(LOG_ERROR, "Verification impossible with this connection");
        return {Failure::CannotVerify,
                QObject::tr("Verification needs a standard bootloader: this device cannot read its files "
                            "back; nothing was written")};
    }
    if (!options.backupFolder.isEmpty() && m_unit) {
        const Result backUp = capable(&ConnectedUnit::canBackUp);
        if (!backUp.ok())
            return backUp;
    }
    return {};
}

QMap<int, history::MediumVersion> DeviceSession::recordedVersions() {
    QMap<int, history::MediumVersion> recorded;
    if (!m_unit || !m_history)
        return recorded;
    history::UnitId who;
    try {
        who = OperationRecord::unitId(m_unit->identity());
    } catch (const std::exception& e) {
        // The operation meets the same trouble and words it; unknown versions refuse nothing.
        logMessage(LOG_WARNING, "The unit's identity, and so its recorded versions, are unknown: %s",
                   e.what());
        return recorded;
    }
    const QString key = !who.mac.isEmpty() ? who.mac : who.deviceId;
    if (key.isEmpty())
        return recorded;
    try {
        recorded = m_history->lastVersions(key);
        // An image without a version_id leaves its medium's version unknown, whatever came before.
        for (auto it = recorded.begin(); it != recorded.end();)
            it = it->version.isEmpty() ? recorded.erase(it) : std::next(it);
    } catch (const history::HistoryError& e) {
        logMessage(LOG_WARNING, "The unit's recorded versions are unknown: %s", e.what());
    }
    return recorded;
}

QList<VersionChange> DeviceSession::versionChanges(GenericBundle& bundle) {
    if (!m_unit)
        return {};
    const QMap<int, history::MediumVersion> recorded = recordedVersions();
    const QString running = m_rpuDriver ? versionWordText(m_rpuDriver->versionWord()) : QString();
    return ::versionChanges(bundle.files(m_unit->systemType()), recorded, running);
}

DeviceSession::Result DeviceSession::createTask(const QSharedPointer<GenericBundle>& bundle,
                                                std::shared_ptr<UpgradeTask>& task,
                                                const UpgradeOptions& options) {
    task.reset();
    m_versions.clear();
    const Result refused = refusal(options);
    if (!refused.ok())
        return refused;
    std::shared_ptr<Task> standard;
    try {
        m_versions = versionChanges(*bundle);
    } catch (const std::exception& e) {
        logMessage(LOG_ERROR, "Unable to read the unit's identity: %s", e.what());
        return {Failure::Error, exceptionText(e)};
    }
    const QString older = olderRefusal(m_versions);
    if (!older.isEmpty()) {
        logMessage(options.allowOlder ? LOG_WARNING : LOG_ERROR, "%s%s", older.toUtf8().constData(),
                   options.allowOlder ? ": allowed" : "");
        if (!options.allowOlder)
            return {Failure::Older, older};
    }
    try {
        if (m_l2blDriver) {
            if (m_l2blDriver->isSecureBootloader()) {
                task = std::make_shared<SecureBootloaderTask>(m_l2blDriver, bundle);
            } else {
                standard = std::make_shared<Task>(m_unit, bundle);
                standard->setVerifiedAfterwards(options.verifyAfterWriting);
                standard->setSkipCurrent(options.skipCurrent);
                standard->setSettingsCopyDirectory(options.settingsCopyDirectory);
                standard->setKeepSettingsCopy(options.keepSettingsCopy);
                task = standard;
            }
        } else if (m_rpuDriver) {
            auto remote = std::make_shared<RpuTask>(m_rpuDriver, bundle);
            remote->setTiming(options.remoteTiming);
            task = remote;
        } else {
            logMessage(LOG_ERROR, "Unknown mode");
            return {Failure::UnknownMode, QObject::tr("Unknown mode")};
        }
    } catch (const std::exception& e) {
        logMessage(LOG_ERROR, "Unable to create the upgrade task: %s", e.what());
        return {Failure::Error, exceptionText(e)};
    }
    task->setSourceName(options.firmwareName);
    hookCancel(*task);
    // "Back up, then upgrade, then verify": as many of them as the options ask for, in that order.
    QList<std::shared_ptr<UpgradeTask>> operations{task};
    if (!options.backupFolder.isEmpty() && !(options.skipCurrent && holdsAlready(*task))) {
        std::shared_ptr<UpgradeTask> backup;
        BackupReading reading = options.backupReading;
        reading.partial = false;
        const Result made = createBackupTask(options.backupFolder, backup, true, reading);
        if (!made.ok()) {
            task.reset();
            return made;
        }
        operations.prepend(backup);
    }
    // Only a standard upgrade is verified: refusal() has turned the others down.
    if (options.verifyAfterWriting) {
        if (standard) {
            auto verify = std::make_shared<VerifyOperation>(m_unit, bundle, standard);
            verify->setSourceName(options.firmwareName);
            hookCancel(*verify);
            operations.append(verify);
        }
    }
    if (operations.size() > 1)
        task = std::make_shared<OperationRunner>(operations);
    return {};
}

bool DeviceSession::holdsAlready(UpgradeTask& upgrade) {
    try {
        const QList<OperationPlan> plans = upgrade.plan();
        return !plans.isEmpty() && plans.last().upgrade && plans.last().upgrade->current;
    } catch (const std::exception& e) {
        // Then the unit may be written, so it is backed up; the upgrade meets the problem itself.
        logMessage(LOG_WARNING, "Unable to compare the unit with the firmware file before the backup: %s",
                   e.what());
        return false;
    }
}

// The hook captures the channel itself, not the session. It therefore works after the session is
// gone, and a later connection does not redirect it to another channel.
void DeviceSession::hookCancel(UpgradeTask& task) {
    std::shared_ptr<tolvekio::Tlmx> channel;
    {
        // The lock covers just the copy; the hook later cancels through its own pointer without
        // it.
        std::lock_guard<std::mutex> guard(m_channelLock);
        channel = m_channel;
    }
    // Stopping the task also ends a device request it is waiting on.
    task.setCancelHook([channel] {
        if (channel)
            channel->cancel();
    });
}

DeviceSession::Result DeviceSession::capable(Capability (ConnectedUnit::*question)() const) const {
    if (!m_unit) {
        logMessage(LOG_ERROR, "Unknown mode");
        return {Failure::UnknownMode, QObject::tr("Unknown mode")};
    }
    const Capability answer = ((*m_unit).*question)();
    if (!answer)
        return {Failure::CannotRead, answer.why};
    return {};
}

DeviceSession::Result DeviceSession::createBackupTask(const QString& path, std::shared_ptr<UpgradeTask>& task,
                                                      bool intoFolder, BackupReading reading) {
    task.reset();
    const Result readable = capable(&ConnectedUnit::canBackUp);
    if (!readable.ok())
        return readable;
    auto backup = std::make_shared<BackupTask>(m_unit, path);
    backup->setIntoFolder(intoFolder);
    backup->setReading(reading);
    task = backup;
    hookCancel(*task);
    return {};
}

DeviceSession::Result DeviceSession::createRestoreTask(const BackupRecord& record, bool force,
                                                       std::shared_ptr<UpgradeTask>& task) {
    task.reset();
    const Result readable = capable(&ConnectedUnit::canRestore);
    if (!readable.ok())
        return readable;
    task = std::make_shared<RestoreTask>(m_unit, record, force);
    hookCancel(*task);
    return {};
}

DeviceSession::Result DeviceSession::createRestoreSettingsTask(const SettingsCopy& copy, bool force,
                                                               std::shared_ptr<UpgradeTask>& task) {
    task.reset();
    const Result readable = capable(&ConnectedUnit::canRestore);
    if (!readable.ok())
        return readable;
    task = std::make_shared<RestoreSettingsTask>(m_unit, copy, force);
    hookCancel(*task);
    return {};
}
