#include "tasks/rputask.h"

#include "bundle/bundleimages.h"
#include "bundle/firmwarefile.h"
#include "log/log.h"
#include "rpu/restartcheck.h"
#include "settings/configurators.h"
#include "settings/devicesettings.h"
#include "tasks/taskcommon.h"

#include <QStringList>

#include <algorithm>
#include <chrono>

namespace {

constexpr uint8_t kSettingsKind = 2;
constexpr uint8_t kFlagsPending = 1;
constexpr uint8_t kFlagsCommit = 0;
constexpr uint8_t kFlagsRollback = 3;

// Manifest "type" to the kind code the service files an image under.
const std::pair<const char*, uint8_t> kKindCodes[] = {{"mcu", 0}, {"fpga", 1}, {"other", 8}, {"webzip", 9}};

} // namespace

RpuTask::RpuTask(std::shared_ptr<RpuDriver> driver, QSharedPointer<GenericBundle> bundle, QObject* parent)
    : UpgradeTask(parent), m_driver(std::move(driver)), m_bundle(std::move(bundle)) {}

std::optional<RemoteTiming> RemoteTiming::parse(const QString& text) {
    const QStringList fields = text.split(',');
    if (fields.size() < 2 || fields.size() > 4)
        return std::nullopt;
    // Fields left out keep what is placed here: "3000,500" gives 3000, 500, 15 and 1000, while
    // "3000,500,2" changes the tries to 2.
    int values[4] = {0, 0, RemoteTiming().attempts, RemoteTiming().probeIntervalMs};
    for (int i = 0; i < fields.size(); ++i) {
        bool ok = false;
        values[i] = fields[i].trimmed().toInt(&ok);
        // An empty field fails toInt() as well, so "3000,,2" is refused instead of falling back to
        // a default. A value of 0 passes this check.
        if (!ok || values[i] < 0)
            return std::nullopt;
    }
    // The two waits may be 0, but these may not: with no tries, waitUntilBack() would report a
    // lost device without reconnecting once.
    if (values[2] < 1 || values[3] < 1)
        return std::nullopt;
    return RemoteTiming{values[0], values[1], values[2], values[3]};
}

void RpuTask::setReconnectTiming(int rebootWaitMs, int retryWaitMs, int attempts) {
    m_timing.rebootWaitMs = rebootWaitMs;
    m_timing.retryWaitMs = retryWaitMs;
    m_timing.attempts = attempts;
}

QString RpuTask::description() const {
    return tr("Upgrade the running device with %1")
        .arg(sourceName().isEmpty() ? tr("the firmware file") : sourceName());
}

QList<OperationPlan> RpuTask::plan() {
    OperationPlan plan;
    plan.description = description();
    const SystemType systemType = m_driver->systemType();
    plan.lines
        << tr("device: running device, system type %1/%2").arg(systemType.type).arg(systemType.subtype);
    if (!bundleServes(*m_bundle, systemType)) {
        plan.goesAhead = false;
        plan.reason = invalidSystemTypeText(*m_bundle, systemType);
        return {plan};
    }
    for (const FileDescriptor& file : m_bundle->files(systemType)) {
        const qint64 size = m_bundle->declaredSize(file.name);
        plan.lines
            << tr("image %1 (%2, %3 bytes): sent to the running device").arg(file.name, file.type).arg(size);
        if (size < 0 && plan.reason.isEmpty())
            plan.reason = tr("the firmware file has no image %1").arg(file.name);
    }
    plan.goesAhead = plan.reason.isEmpty();
    plan.writes = plan.goesAhead;
    return {plan};
}

void RpuTask::flow() {
    const SystemType systemType = m_driver->systemType();
    if (!bundleServes(*m_bundle, systemType)) {
        fail(invalidSystemTypeText(*m_bundle, systemType));
        return;
    }
    const QList<FileDescriptor> files = m_bundle->files(systemType);
    const BundleImages read = readBundleImages(*m_bundle, files);
    if (!read.ok) {
        fail(read.error);
        return;
    }
    // A running device's service takes each image in one piece, so it is read whole here.
    QList<QByteArray> images;
    for (const ByteSource& image : read.images)
        images.append(image.readAll());
    beginImages(images);
    emit message(tr("Uploading files: %1").arg(files.size()));

    auto settings = QSharedPointer<DeviceSettings>::create();
    for (int i = 0; i < files.size(); ++i) {
        const FileDescriptor& file = files[i];
        logMessage(LOG_DEBUG, "file: %s", file.name.toLocal8Bit().constData());
        startImage(i);
        if (!uploadFile(file, images[i]))
            return;
        if (!file.invariant_filename_key.isEmpty() && !file.invariant_filename_value.isEmpty()) {
            if (file.invariant_filename_key == "fpga_filename")
                addFpgaFilenameChunk(*settings);
            settings->setValue(file.invariant_filename_key, file.invariant_filename_value);
        }
        emit message(tr("File %1/%2 uploaded").arg(i + 1).arg(files.size()));
    }
    imagesWritten();

    for (const FileDescriptor& file : files) {
        if (file.format != "rbf")
            continue;
        // The manifest's number is unsigned; a value past 2^31 stands for a negative one.
        if (static_cast<int32_t>(file.media_num) >= 0) {
            enterPhase(UpgradePhase::Settings);
            const std::vector<uint8_t> stream = settings->serialize(true);
            if (!m_driver->writeFile(static_cast<uint8_t>(file.media_num), kSettingsKind, kSettingsFileName, stream)) {
                fail(tr("Unable to upload file %1: the device refused it").arg(kSettingsFileName));
                return;
            }
        }
        break;
    }

    if (!m_driver->setFlags(kFlagsPending)) {
        fail("Error: unable to set flags");
        return;
    }
    emit message("Images uploaded, rebooting device.");
    const Restart restart = restartDevice();
    if (restart == Restart::Stopped)
        return;
    if (restart == Restart::NotConfirmed) {
        fail(tr("The device did not restart"));
        return;
    }
    if (!waitUntilBack())
        return;
    enterPhase(UpgradePhase::CommitQuestion);
    setOutcome(TaskOutcomeKind::CommitRequested);
    emit commitRequest();
}

RpuTask::Restart RpuTask::restartDevice() {
    // A connection the device or the network already closed cannot carry the request.
    if (!m_driver->connectionOpen()) {
        logMessage(LOG_ERROR, "Reboot not sent: the connection is closed");
        return Restart::NotConfirmed;
    }
    enterPhase(UpgradePhase::Rebooting);
    if (!m_driver->reboot()) {
        logMessage(LOG_ERROR, "Reboot request could not be sent");
        return Restart::NotConfirmed;
    }
    const auto sent = std::chrono::steady_clock::now();
    RestartCheck check(*m_driver, [this](int ms) { return waitUnlessStopped(ms); });
    const RestartCheck::Verdict verdict = check.run(m_timing.rebootWaitMs, m_timing.probeIntervalMs);
    if (verdict == RestartCheck::Verdict::Stopped)
        return Restart::Stopped;
    if (verdict != RestartCheck::Verdict::Restarted) {
        logMessage(LOG_ERROR, "Restart not confirmed: %s", RestartCheck::describe(verdict));
        return Restart::NotConfirmed;
    }
    // Proven early, as it usually is: the device still gets the whole pause to come up again.
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent)
            .count();
    if (!waitUnlessStopped(static_cast<int>(std::max<int64_t>(0, m_timing.rebootWaitMs - spent))))
        return Restart::Stopped;
    return Restart::Confirmed;
}

bool RpuTask::waitUntilBack() {
    enterPhase(UpgradePhase::Reconnecting);
    for (int attempt = 0; attempt < m_timing.attempts; ++attempt) {
        // Back means a new connection on which the device identifies itself again.
        if (m_driver->reconnect() && m_driver->requestId()) {
            emit message("Successfully reconnected");
            return true;
        }
        emit message("Reconnection failed, retrying in 10 seconds");
        if (!waitUnlessStopped(m_timing.retryWaitMs))
            return false;
    }
    fail("Device is not responding.");
    return false;
}

bool RpuTask::uploadFile(const FileDescriptor& file, const QByteArray& bytes) {
    logMessage(LOG_DEBUG, "uploading file: %s", file.name.toLocal8Bit().constData());
    uint8_t kind = 0;
    // The type is looked up before anything is sent, so a file of unknown type never reaches the
    // device. A "webzip" file, for instance, goes out under kind 9.
    if (!codeForType(kKindCodes, file.type, kind)) {
        logMessage(LOG_ERROR, "Unknown file type");
        fail("Error: unable to upload file");
        return false;
    }
    // A refused creation or piece leaves the staged image incomplete: nothing after it may go on to
    // flags and a reboot into it.
    if (!m_driver->writeFile(static_cast<uint8_t>(file.media_num), kind, file.name,
                             std::vector<uint8_t>(bytes.begin(), bytes.end()))) {
        fail(tr("Unable to upload file %1: the device refused it").arg(file.name));
        return false;
    }
    return true;
}

bool RpuTask::commit() { return m_driver->setFlags(kFlagsCommit); }

TaskOutcome RpuTask::answer(CommitAnswer answer) {
    if (answer == CommitAnswer::Commit) {
        // A commit is one flag write without a reboot, as the device already runs the new
        // firmware.
        if (!commit())
            return {TaskOutcomeKind::Failed, tr("The device did not acknowledge the commit")};
        emit message("New firmware committed");
        return {TaskOutcomeKind::Committed, QString()};
    }
    QString why;
    if (!rollback(&why))
        return {TaskOutcomeKind::Failed, why};
    emit message("Rolled back to the previous firmware");
    return {TaskOutcomeKind::RolledBack, QString()};
}

bool RpuTask::rollback(QString* why) {
    // Logs the reason, hands it to the caller if one was asked for, and returns false so that each
    // failing step can return its result directly.
    auto refuse = [why](const QString& text) {
        logMessage(LOG_ERROR, "%s", text.toLocal8Bit().constData());
        if (why)
            *why = text;
        return false;
    };
    // The flag goes first: if it is not acknowledged, no reboot is requested.
    if (!m_driver->setFlags(kFlagsRollback))
        return refuse(tr("The device did not acknowledge the roll-back"));
    // Only a device that restarted runs the previous firmware again: wait for it as the upgrade does.
    switch (restartDevice()) {
    case Restart::Confirmed:
        break;
    case Restart::NotConfirmed:
        return refuse(tr("Roll-back requested but the device did not restart"));
    case Restart::Stopped:
        return refuse(tr("Roll-back requested but the device did not come back"));
    }
    if (!waitUntilBack())
        return refuse(tr("Roll-back requested but the device did not come back"));
    return true;
}
