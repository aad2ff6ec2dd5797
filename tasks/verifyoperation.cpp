#include "tasks/verifyoperation.h"

#include "log/log.h"
#include "storage/bytesink.h"
#include "storage/filesystemexception.h"
#include "tasks/task.h"
#include "tasks/taskcommon.h"

#include <functional>
#include <stdexcept>

namespace {

// "Verification failed: <file> on medium <n>", and the read error when a block could not be read.
QString verificationFailure(const QString& name, int32_t position, const QString& readError) {
    QString text = QString("Verification failed: %1 on medium %2").arg(name).arg(position);
    if (!readError.isEmpty())
        text += ": " + readError;
    return text;
}

// Counts the bytes read back, for the bar.
struct CountingTap : ByteSink {
    explicit CountingTap(std::function<void(uint64_t)> onCount) : onCount(std::move(onCount)) {}
    void take(const uint8_t*, size_t size) override {
        count += size;
        onCount(count);
    }
    std::function<void(uint64_t)> onCount;
    uint64_t count = 0;
};

} // namespace

VerifyOperation::VerifyOperation(std::shared_ptr<ConnectedUnit> unit, QSharedPointer<GenericBundle> bundle,
                                 std::shared_ptr<Task> upgrade, QObject* parent)
    : UpgradeTask(parent), m_unit(std::move(unit)), m_bundle(std::move(bundle)),
      m_upgrade(std::move(upgrade)) {
    // It follows the upgrade, whose Preparing was the run's.
    setAnnouncesPreparing(false);
}

QString VerifyOperation::description() const {
    return tr("Verify the unit against %1")
        .arg(sourceName().isEmpty() ? tr("the firmware file") : sourceName());
}

QList<OperationPlan> VerifyOperation::plan() {
    OperationPlan plan;
    plan.kind = OperationKind::Verify;
    plan.description = description();
    const std::shared_ptr<FilesystemManager> fileSystems = m_unit->fileSystems();
    if (!fileSystems) {
        plan.goesAhead = false;
        plan.reason = m_unit->canReadBack().why;
        return {plan};
    }
    const StandardUpgrade upgrade =
        buildStandardUpgrade(*fileSystems, *m_bundle, m_unit->bootloader()->systemType());
    // What the upgrade cannot do is its own plan's verdict; the verification then reads nothing.
    if (!upgrade.canGoAhead()) {
        plan.lines << tr("nothing to read back: the upgrade would write nothing");
        return {plan};
    }
    for (const ImageStep* kept : keptFiles(upgrade.images)) {
        plan.lines << tr("read back %1 (%2 bytes) on medium %3 and compare it with the image")
                          .arg(kept->file.name)
                          .arg(kept->bytes.size())
                          .arg(kept->position);
    }
    if (upgrade.settings.rewritten)
        plan.lines << tr("read back %1 on medium %2 and compare it with what was written")
                          .arg(kSettingsFileName)
                          .arg(upgrade.settings.position);
    return {plan};
}

QString VerifyOperation::failureText(const QString& error) const {
    return tr("Verification failed: %1").arg(error);
}

void VerifyOperation::flow() {
    const std::shared_ptr<const StandardUpgrade> written = m_upgrade ? m_upgrade->carriedOut() : nullptr;
    const UnitIdentity before = m_upgrade ? m_upgrade->unitBefore() : UnitIdentity();
    setUnitIdentity(before, UnitIdentity());
    if (!written) {
        fail(tr("Verification failed: the upgrade wrote nothing to read back"));
        return;
    }
    // Read from the media afresh: the file systems' own view is what was sent, not what was stored.
    const std::shared_ptr<FilesystemManager> fileSystems = m_unit->fileSystems(true);
    if (!fileSystems) {
        fail(m_unit->canReadBack().why);
        return;
    }
    if (!verifyImages(*fileSystems, written->images))
        return;
    if (written->settings.rewritten && !verifySettings(*fileSystems, written->settings))
        return;
    setUnitIdentity(before, m_upgrade->unitAfter());
    succeed();
}

bool VerifyOperation::verifyImages(FilesystemManager& fileSystems, const QList<ImageStep>& steps) {
    // The files the device should now hold: a later step into the same file takes its place.
    const QList<const ImageStep*> written = keptFiles(steps);
    QList<int64_t> sizes;
    for (const ImageStep* w : written)
        sizes.append(w->bytes.size());
    beginReading(sizes);
    // Each file enters the phase with its number; with none, the settings alone are read back.
    if (written.isEmpty())
        enterPhase(UpgradePhase::Verifying);
    emit message(QString("Verifying files: %1").arg(written.size()));
    for (int i = 0; i < written.size(); ++i) {
        const ImageStep& w = *written[i];
        startImage(i, UpgradePhase::Verifying);
        QString difference;
        std::shared_ptr<Filesystem> fs = fileSystems.fileSystemAt(w.position);
        // The bytes compared so far move the bar.
        CountingTap tap(
            [this, &w](uint64_t count) { imageProgress(static_cast<int64_t>(count), w.bytes.size()); });
        try {
            // The file this step's placement wrote, read as the device reads it (headers checked).
            difference =
                fs ? readBackDifference(*fs, w.placement, w.bytes, &tap) : QString("the medium is gone");
        } catch (const FilesystemException& e) {
            // A block the medium would not deliver whole: what it holds is not known to be right.
            difference = QString::fromLocal8Bit(e.what());
        }
        if (!difference.isEmpty()) {
            logMessage(LOG_ERROR, "Read-back of %s on medium %d: %s", w.file.name.toLocal8Bit().constData(),
                       w.position, difference.toLocal8Bit().constData());
            fail(verificationFailure(w.file.name, w.position, difference));
            return false;
        }
        emit message(QString("File %1/%2 verified").arg(i + 1).arg(written.size()));
    }
    imagesWritten();
    return true;
}

bool VerifyOperation::verifySettings(FilesystemManager& fileSystems, const SettingsStep& settings) {
    QString difference;
    std::shared_ptr<Filesystem> fs = fileSystems.fileSystemAt(settings.position);
    try {
        const QByteArray written(reinterpret_cast<const char*>(settings.bytes.data()),
                                 static_cast<int>(settings.bytes.size()));
        difference =
            fs ? readBackDifference(*fs, settings.placement, written) : QString("the medium is gone");
    } catch (const FilesystemException& e) {
        difference = QString::fromLocal8Bit(e.what());
    }
    if (!difference.isEmpty()) {
        logMessage(LOG_ERROR, "Read-back of the settings: %s", difference.toLocal8Bit().constData());
        fail(verificationFailure(kSettingsFileName, settings.position, difference));
        return false;
    }
    emit message("Settings verified");
    return true;
}
