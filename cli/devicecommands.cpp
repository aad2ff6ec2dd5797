// The commands that talk to a device: info, upload, remote.
#include "cli/cliapp.h"

#include "bundle/genericbundle.h"
#include "l2bl/l2blblockdevice.h"
#include "log/log.h"
#include "storage/filesystemmanager.h"
#include "tasks/devicesession.h"
#include "tasks/rputask.h"
#include "tasks/task.h"
#include "tasks/upgradeplan.h"
#include "tolvekio/deviceaddress.h"
#include "tolvekio/posix/posixuartlinemanager.h"
#include "tolvekio/standardlinemanager.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace {

int exitStatusFor(TaskOutcomeKind kind) {
    switch (kind) {
    case TaskOutcomeKind::Done:
    case TaskOutcomeKind::CommitRequested:
        return kExitSuccess;
    case TaskOutcomeKind::Stopped:
        return kExitInterrupted;
    case TaskOutcomeKind::Running:
    case TaskOutcomeKind::Failed:
        break;
    }
    return kExitFailed;
}

} // namespace

void CliApp::taskMessage(const QString& text) {
    logMessage(LOG_INFO, "%s", text.toLocal8Bit().constData());
    say(text);
    event({{"event", "message"}, {"text", text}});
}

void CliApp::waitFor(UpgradeTask& task) {
    QEventLoop loop;
    connect(&task, &QThread::finished, &loop, &QEventLoop::quit);
    {
        // Started under the lock, so that a Ctrl-C either comes first (nothing starts) or finds it.
        std::lock_guard<std::mutex> guard(m_interruptLock);
        if (m_interrupted)
            return;
        task.start();
        m_runningTask = &task;
    }
    logMessage(LOG_DEBUG, "Task started");
    loop.exec();
    task.wait();
    {
        std::lock_guard<std::mutex> guard(m_interruptLock);
        m_runningTask = nullptr;
    }
    QCoreApplication::sendPostedEvents(); // deliver the messages queued before the end
    m_bar.finish();
}

DeviceSession& CliApp::session() {
    std::lock_guard<std::mutex> guard(m_interruptLock);
    if (!m_session) {
        auto lines = std::make_shared<tolvekio::StandardLineManager>(
            tolvekio::PosixUartLineManager::defaultComLinkDir());
        if (m_options.testReceiveLimitMs > 0)
            lines->setReceiveLimitMs(static_cast<uint32_t>(m_options.testReceiveLimitMs));
        m_session = std::make_unique<DeviceSession>(lines);
        if (m_interrupted)
            m_session->cancel(); // a Ctrl-C before the first connection: it ends at once
    }
    return *m_session;
}

int CliApp::connectBootloader(const std::string& address) {
    std::string invalid;
    const std::optional<tolvekio::DeviceAddress> parsed = tolvekio::DeviceAddress::parse(address, &invalid);
    if (!parsed) {
        fail(QString::fromStdString(invalid));
        return kExitUsage;
    }
    const DeviceSession::Result connected = session().connectBootloader(*parsed);
    if (!connected.ok()) {
        fail(connected.text);
        return kExitNoDevice;
    }
    for (const QString& notice : connected.notices)
        taskMessage(notice);
    return kExitSuccess;
}

int CliApp::info() {
    if (const int code = connectBootloader(m_options.arguments.at(0)))
        return code;
    QSharedPointer<L2blDriver> driver = session().bootloaderDriver();
    QJsonObject doc;
    try {
        const SystemType type = driver->systemType();
        const bool secure = driver->isSecureBootloader();
        doc["system_type"] = QJsonObject{{"type", type.type}, {"subtype", type.subtype}};
        doc["secure"] = secure;
        say(QString("system type: %1/%2").arg(type.type).arg(type.subtype));
        say(QString("secure bootloader: %1").arg(secure ? "yes" : "no"));
        std::shared_ptr<BlockDeviceRegistry> registry = driver->blockDeviceRegistry();
        QJsonArray media;
        for (const std::shared_ptr<BlockDevice>& device : registry->devices()) {
            const auto* medium = dynamic_cast<const L2blBlockDevice*>(device.get());
            const uint32_t index = medium ? medium->mediumIndex() : 0;
            media.append(QJsonObject{{"index", static_cast<qint64>(index)},
                                     {"type", static_cast<qint64>(device->mediumType())},
                                     {"block_size", static_cast<qint64>(device->blockSize())},
                                     {"blocks", static_cast<qint64>(device->blockCount())}});
            say(QString("medium %1: type 0x%2, block size %3, blocks %4")
                    .arg(index)
                    .arg(device->mediumType(), 8, 16, QChar('0'))
                    .arg(device->blockSize())
                    .arg(device->blockCount()));
        }
        doc["media"] = media;
        QJsonArray fileSystems;
        if (!secure) {
            FilesystemManager manager(registry);
            manager.scan();
            for (int32_t i = 0; i < manager.fileSystemCount(); ++i) {
                std::shared_ptr<Filesystem> fs = manager.fileSystemAt(i);
                const QString kind = filesystemKindName(fs->filesystemType());
                QJsonObject entryDoc{{"index", i}, {"kind", kind}, {"readable", fs->isOpen()}};
                if (!fs->isOpen()) {
                    say(QString("file system %1: %2, not readable").arg(i).arg(kind));
                    fileSystems.append(entryDoc);
                    continue;
                }
                say(QString("file system %1: %2").arg(i).arg(kind));
                QJsonArray files;
                for (const FileEntry& entry : fs->listFiles()) {
                    files.append(QJsonObject{{"name", QString::fromStdString(entry.name)},
                                             {"type", static_cast<qint64>(entry.type)},
                                             {"size", static_cast<qint64>(entry.size)},
                                             {"capacity", static_cast<qint64>(entry.capacity)}});
                    say(QString("  %1  type=%2 size=%3 capacity=%4")
                            .arg(QString::fromStdString(entry.name))
                            .arg(entry.type)
                            .arg(entry.size)
                            .arg(entry.capacity));
                }
                entryDoc["files"] = files;
                fileSystems.append(entryDoc);
            }
        }
        doc["file_systems"] = fileSystems;
    } catch (const std::exception& e) {
        fail(QString::fromLatin1(e.what()));
        return kExitFailed;
    }
    if (m_options.json)
        printJson(doc);
    return kExitSuccess;
}

int CliApp::upload() {
    QSharedPointer<GenericBundle> bundle = openBundle(QString::fromStdString(m_options.arguments.at(1)));
    if (!bundle) {
        fail("Unable to open firmware file");
        return kExitUsage;
    }
    if (const int code = connectBootloader(m_options.arguments.at(0)))
        return code;
    if (m_options.dryRun) {
        say("Connection established");
        return dryRun(bundle);
    }
    taskMessage("Connection established");

    std::shared_ptr<UpgradeTask> task;
    const DeviceSession::Result created = session().createTask(bundle, task);
    if (!created.ok()) {
        fail(created.text);
        return kExitFailed;
    }
    if (auto* standard = dynamic_cast<Task*>(task.get())) {
        // The copy of the unit's settings goes next to the log (a fleet keeps one folder per run).
        standard->setSettingsCopyDirectory(
            QFileInfo(QString::fromLocal8Bit(m_options.logFile.c_str())).absolutePath());
    }
    if (m_options.verify) {
        auto* standard = dynamic_cast<Task*>(task.get());
        if (!standard) {
            // A secure bootloader keeps images where no read command reaches them.
            m_outcome = outcomeName(TaskOutcomeKind::Failed);
            fail("--verify needs a standard bootloader: this one cannot read its files back; nothing was "
                 "written");
            return kExitFailed;
        }
        standard->setVerifyAfterWriting(true);
    }
    connect(task.get(), &UpgradeTask::message, this, &CliApp::taskMessage);
    if (dynamic_cast<Task*>(task.get())) {
        connect(task.get(), &UpgradeTask::progress, this, [this, last = -1](int current, int total) mutable {
            m_bar.update(current, m_totalBytes);
            // Every written block reports; a reader needs only the changes.
            if (current == last)
                return;
            last = current;
            event({{"event", "progress"}, {"current", current}, {"total", total}});
        });
        // The bar's rate needs only the sizes the archive declares: reading the images here would
        // inflate each one a second time, once per listing of it. A listed member is written each time.
        for (const FileDescriptor& file : bundle->files(session().bootloaderDriver()->systemType()))
            m_totalBytes += std::max<int64_t>(0, bundle->declaredSize(file.name));
    }

    waitFor(*task);
    say("Uploading completed");
    event({{"event", "message"}, {"text", "Uploading completed"}});
    const TaskOutcome outcome = task->outcome();
    m_outcome = outcomeName(outcome.kind);
    if (outcome.kind != TaskOutcomeKind::Done)
        fail("the upgrade failed: " + outcome.reason);
    return exitStatusFor(outcome.kind);
}

int CliApp::dryRun(const QSharedPointer<GenericBundle>& bundle) {
    UpgradePlan plan;
    try {
        plan = planUpgrade(session().bootloaderDriver(), *bundle);
    } catch (const std::exception& e) {
        fail(QString("Unable to plan the upgrade: %1").arg(QString::fromLatin1(e.what())));
        return kExitFailed;
    }
    // Nothing was written: the connection just ends.
    session().releaseBootloader();
    const int code = plan.wouldSucceed() ? kExitSuccess : kExitFailed;
    if (m_options.json) {
        QJsonArray images;
        for (const ImagePlan& image : plan.images) {
            QJsonObject doc{{"name", image.name},
                            {"type", image.type},
                            {"size", image.sizeBytes},
                            {"medium", image.medium},
                            {"file_system", image.fileSystem},
                            {"action", imageActionName(image.action)},
                            {"stored_name", image.storedName},
                            {"needed", image.neededBytes},
                            {"fits", image.fits()}};
            if (image.roomBytes >= 0)
                doc["room"] = image.roomBytes;
            if (image.action == ImagePlan::Action::Replace)
                doc["replaces"] =
                    QJsonObject{{"name", image.replacedName}, {"size", image.replacedSizeBytes}};
            if (!image.fits())
                doc["problem"] = image.problem;
            images.append(doc);
        }
        QJsonObject settings{{"found", plan.settings.found}, {"rewritten", plan.settings.rewritten}};
        if (plan.settings.found)
            settings["medium"] = plan.settings.medium;
        if (plan.settings.rewritten) {
            QJsonObject changes;
            for (const auto& change : plan.settings.changes)
                changes[change.first] = change.second;
            settings["changes"] = changes;
            settings["carried_over"] = QJsonArray::fromStringList(plan.settings.carriedOver);
            settings["unknown_chunks"] = plan.settings.unknownChunks;
            settings["mac_made_up"] = plan.settings.macMadeUp;
        }
        QJsonObject doc{{"address", QString::fromStdString(m_options.arguments.at(0))},
                        {"system_type",
                         QJsonObject{{"type", plan.systemType.type}, {"subtype", plan.systemType.subtype}}},
                        {"secure", plan.secure},
                        {"images", images},
                        {"settings", settings},
                        {"would_succeed", plan.wouldSucceed()},
                        {"exit", code}};
        if (!plan.wouldSucceed())
            doc["reason"] = plan.reason;
        printJson(doc);
        m_documentPrinted = true;
    }
    for (const QString& line : plan.describe())
        say(line);
    if (plan.wouldSucceed()) {
        say("The upgrade would go ahead; nothing was written");
    } else {
        say("The upgrade would fail: " + plan.reason);
        fail("the upgrade would fail: " + plan.reason);
    }
    return code;
}

int CliApp::remote() {
    QSharedPointer<GenericBundle> bundle = openBundle(QString::fromStdString(m_options.arguments.at(1)));
    if (!bundle) {
        fail("Unable to open firmware file");
        return kExitUsage;
    }
    std::string invalid;
    const std::optional<tolvekio::DeviceAddress> address =
        tolvekio::DeviceAddress::parseRemote(m_options.arguments.at(0), &invalid);
    if (!address) {
        fail(QString::fromStdString(invalid));
        return kExitUsage;
    }
    const DeviceSession::Result connected = session().connectRemote(*address);
    if (!connected.ok()) {
        fail(connected.text);
        return kExitNoDevice;
    }
    taskMessage("Connection established");

    std::shared_ptr<UpgradeTask> created;
    const DeviceSession::Result made = session().createTask(bundle, created);
    auto task = std::dynamic_pointer_cast<RpuTask>(created);
    if (!made.ok() || !task) {
        fail(made.text);
        return kExitFailed;
    }
    connect(task.get(), &UpgradeTask::message, this, &CliApp::taskMessage);
    waitFor(*task);
    const TaskOutcome outcome = task->outcome();
    if (outcome.kind != TaskOutcomeKind::CommitRequested) {
        m_outcome = outcomeName(outcome.kind);
        fail("the upgrade failed: " + outcome.reason);
        return exitStatusFor(outcome.kind);
    }
    if (m_interrupted)
        return kExitInterrupted; // a Ctrl-C at the question answers neither way
    try {
        if (m_options.commit) {
            if (!task->commit()) {
                fail("the device did not acknowledge the commit");
                return kExitFailed;
            }
            taskMessage("New firmware committed");
            m_outcome = "committed";
        } else {
            QString why;
            if (!task->rollback(&why)) {
                taskMessage(why);
                fail(why);
                return kExitFailed;
            }
            taskMessage("Rolled back to the previous firmware");
            m_outcome = "rolled_back";
        }
    } catch (const std::exception& e) {
        fail(QString::fromLatin1(e.what()));
        return kExitFailed;
    }
    return kExitSuccess;
}
