#include "tasks/task.h"

#include "log/log.h"
#include "station/newfile.h"
#include "tasks/bytestream.h"
#include "tasks/settingscopy.h"
#include "tasks/taskcommon.h"
#include "tasks/upgradeplan.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <stdexcept>

Task::Task(std::shared_ptr<ConnectedUnit> unit, QSharedPointer<GenericBundle> bundle, QObject* parent)
    : UpgradeTask(parent), m_bundle(std::move(bundle)), m_unit(std::move(unit)),
      m_driver(m_unit->bootloader()) {
    m_fsManager = m_unit->fileSystems();
    if (!m_fsManager)
        throw std::runtime_error(m_unit->canReadBack().why.toStdString());
}

Task::Task(QSharedPointer<L2blDriver> driver, QSharedPointer<GenericBundle> bundle, QObject* parent)
    : Task(std::make_shared<ConnectedUnit>(std::move(driver)), std::move(bundle), parent) {}

QString Task::description() const {
    QString text = tr("Upgrade with %1").arg(sourceName().isEmpty() ? tr("the firmware file") : sourceName());
    if (m_skipCurrent)
        text += tr(", unless the unit already holds it");
    return text;
}

QList<OperationPlan> Task::plan() {
    return {upgradeOperationPlan(
        planStandardUpgrade(*m_fsManager, *m_bundle, m_driver->systemType(), m_skipCurrent), description())};
}

void Task::onProgress(int32_t done, int32_t total) {
    imageProgress(done, total);
    // No usable percentage (an empty total), or a write after the images (the settings file), which
    // would carry the bar past 100: the bar keeps its value.
    if (total <= 0 || m_filesTotal <= 0 || m_filesDone >= m_filesTotal)
        return;
    const float share = static_cast<float>(100.0 / m_filesTotal);
    const float percent =
        (static_cast<float>(done) / static_cast<float>(total) + static_cast<float>(m_filesDone)) * share;
    // A block moves the bar only when it changes the percentage: a queued signal per block would
    // wake the window's thread hundreds of times per visible step of a large image.
    const int current = static_cast<int>(percent);
    if (current == m_lastPercent)
        return;
    m_lastPercent = current;
    emit progress(current, 100);
}

void Task::flow() {
    m_carriedOut.reset();
    const SystemType systemType = m_driver->systemType();
    logMessage(LOG_DEBUG, "System type: %d/%d", systemType.type, systemType.subtype);
    const StandardUpgrade upgrade = buildStandardUpgrade(*m_fsManager, *m_bundle, systemType);
    const SettingsStep& settings = upgrade.settings;
    const QString copyProblem = settings.parsed && m_keepCopy ? keepSettingsCopy(settings) : QString();
    if (upgrade.settingsRead && !settings.found)
        emit message(tr("Invariants not found"));
    // A unit that already holds the firmware is left alone, even where a rewrite would no longer fit.
    UnitIdentity before;
    before.known = true;
    before.systemType = systemType.type;
    before.subtype = systemType.subtype;
    before.deviceId = settings.deviceId;
    before.mac = settings.mac;
    setUnitIdentity(before, UnitIdentity());
    if (m_skipCurrent && upgrade.mediaRead) {
        QString difference;
        bool current = false;
        try {
            current = deviceHoldsUpgrade(*m_fsManager, upgrade, &difference);
        } catch (const std::exception& e) {
            // A read that fails tells nothing of what the unit holds; writing over the same failing
            // line could leave it without its application.
            const QString reason =
                QString("Unable to compare the unit with the firmware file: %1; nothing was written")
                    .arg(QString::fromLocal8Bit(e.what()));
            logMessage(LOG_ERROR, "%s", reason.toLocal8Bit().constData());
            fail(reason);
            return;
        }
        if (current) {
            setUnitIdentity(before, before);
            alreadyCurrent();
            return;
        }
        logMessage(LOG_INFO, "The unit differs from the firmware file: %s",
                   difference.toLocal8Bit().constData());
    }
    // Nothing is written unless every step can be: a unit is left as it was, not half upgraded.
    if (!upgrade.canGoAhead()) {
        logMessage(LOG_ERROR, "%s", upgrade.reason.toLocal8Bit().constData());
        fail(upgrade.reason);
        return;
    }
    // Without its safety copy the unit is not written: the copy is how its settings come back.
    if (!copyProblem.isEmpty()) {
        const QString reason =
            copyProblem + "; nothing was written (--no-settings-copy upgrades without a copy)";
        logMessage(LOG_ERROR, "%s", reason.toLocal8Bit().constData());
        fail(reason);
        return;
    }

    const QList<ImageStep>& steps = upgrade.images;
    QList<int64_t> sizes;
    for (const ImageStep& step : steps)
        sizes.append(step.bytes.size());
    beginImagesOfSizes(sizes);
    // The file systems are the connection's: they report this run's writes only while it writes,
    // and the next operation reads the media afresh.
    const ListeningToWrites listening(*m_fsManager, this);
    m_unit->mediaWritten();
    emit message(tr("Uploading files: %1").arg(steps.size()));
    m_filesDone = 0;
    m_filesTotal = steps.size();
    for (int i = 0; i < steps.size(); ++i) {
        const ImageStep& step = steps[i];
        logMessage(LOG_DEBUG, "file: %s", step.file.name.toLocal8Bit().constData());
        startImage(i);
        // From the bundle a chunk at a time; a member that turns out damaged throws before its last
        // block, so the file is never finished as if it were whole.
        const std::unique_ptr<std::istream> stream = step.bytes.open();
        step.fs->write(step.placement, *stream);
        emit message(tr("File %1/%2 uploaded").arg(i + 1).arg(steps.size()));
        ++m_filesDone;
    }
    imagesWritten();
    logMessage(LOG_DEBUG, "Uploading done");

    if (settings.rewritten) {
        enterPhase(UpgradePhase::Settings);
        logMessage(LOG_DEBUG, "Fixup done");
        try {
            ByteStream stream(settings.bytes);
            settings.fs->write(settings.placement, stream);
        } catch (const std::exception&) {
            if (!m_copyPath.isEmpty())
                emit message(QString("The original settings of this unit are kept in %1").arg(m_copyPath));
            throw;
        }
        logMessage(LOG_DEBUG, "Saving done");
        // Read back whether or not the run verifies: a settings file the device stored wrong leaves a
        // unit whose MAC can no longer be read, and it costs one block.
        if (!settingsStoredRight(settings))
            return;
    }
    m_carriedOut = std::make_shared<const StandardUpgrade>(upgrade);
    UnitIdentity after = before;
    if (settings.rewritten)
        after.mac = settings.settings->value("ethernet/mac").toByteArray();
    setUnitIdentity(before, after);
    if (m_verifiedAfterwards)
        setOutcome(TaskOutcomeKind::Done);
    else
        succeed();
}

bool Task::settingsStoredRight(const SettingsStep& settings) {
    const QString difference = storedDifference(*settings.fs, settings.placement.numId, settings.bytes);
    if (difference.isEmpty())
        return true;
    // Where the unit's settings as they were are kept, so that the operator can write them back.
    const QString copy =
        m_copyPath.isEmpty()
            ? QString("no copy of the unit's settings was kept")
            : QString(
                  "the unit's settings before the upgrade are kept in %1 (restore-settings writes them back)")
                  .arg(m_copyPath);
    const QString reason =
        storedWrongText(QString::fromStdString(settings.entry.name), settings.position, difference) + "; " +
        copy;
    logMessage(LOG_ERROR, "%s", reason.toLocal8Bit().constData());
    fail(reason);
    return false;
}

QString Task::keepSettingsCopy(const SettingsStep& settings) {
    // Named after the unit (its device id, else its MAC address) and the time in UTC, as backups are;
    // two copies of one unit in one millisecond (two processes, units that share a MAC) take the next
    // free "-N".
    const QString name =
        QString("invariants-%1-%2-%3.bin")
            .arg(m_driver->systemType().type)
            .arg(settings.unit, QDateTime::currentDateTimeUtc().toString("yyyyMMdd-hhmmss-zzz'Z'"));
    const QString path = QDir(m_copyDirectory).absoluteFilePath(name);
    const std::vector<uint8_t>& original = settings.original;
    const station::NewFile copy = station::writeNewFile(
        path, QByteArray(reinterpret_cast<const char*>(original.data()), static_cast<int>(original.size())),
        station::TakenName::NextFree);
    if (!copy.ok) {
        logMessage(LOG_WARNING, "Unable to keep a copy of the settings in %s: %s",
                   path.toLocal8Bit().constData(), copy.error.toLocal8Bit().constData());
        emit message(QString("Unable to keep a copy of the settings in %1").arg(path));
        m_copyPath.clear();
        return QString("Unable to keep a copy of the settings in %1: %2").arg(path, copy.error);
    }
    m_copyPath = copy.path;
    logMessage(LOG_INFO, "Settings copy kept in %s", m_copyPath.toLocal8Bit().constData());
    return QString();
}
