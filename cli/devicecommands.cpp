// The commands that talk to a device: info, upload, remote.
#include "cli/cliapp.h"

#include "bundle/genericbundle.h"
#include "l2bl/l2blblockdevice.h"
#include "log/log.h"
#include "storage/filesystemmanager.h"
#include "tasks/devicesession.h"
#include "tasks/rputask.h"
#include "tasks/task.h"
#include "tolvekio/posix/posixuartlinemanager.h"
#include "tolvekio/standardlinemanager.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <stdexcept>

namespace {

// "HOST" names the service at its standard port; "HOST:PORT" gives another port.
void splitHostPort(const QString& argument, QString& host, int& port) {
    host = argument;
    port = DeviceSession::kDefaultRemotePort;
    const int colon = argument.lastIndexOf(':');
    bool numeric = false;
    const int given = colon >= 0 ? argument.mid(colon + 1).toInt(&numeric) : 0;
    if (numeric && !argument.mid(colon + 1).startsWith('+') && !argument.mid(colon + 1).startsWith('-')) {
        host = argument.left(colon);
        port = given;
    }
}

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
}

void CliApp::waitFor(UpgradeTask& task) {
    QEventLoop loop;
    connect(&task, &QThread::finished, &loop, &QEventLoop::quit);
    task.start();
    logMessage(LOG_DEBUG, "Task started");
    loop.exec();
    task.wait();
    QCoreApplication::sendPostedEvents(); // deliver the messages queued before the end
    m_bar.finish();
}

DeviceSession& CliApp::session() {
    if (!m_session)
        m_session = std::make_unique<DeviceSession>(
            std::make_shared<tolvekio::StandardLineManager>(tolvekio::PosixUartLineManager::defaultComLinkDir()));
    return *m_session;
}

int CliApp::connectBootloader(const std::string& address) {
    const DeviceSession::Result connected = session().connectBootloader(address);
    if (!connected.ok()) {
        fail(connected.text);
        return kExitNoDevice;
    }
    return kExitSuccess;
}

int CliApp::info() {
    if (const int code = connectBootloader(m_options.arguments.at(0)))
        return code;
    QSharedPointer<L2blDriver> driver = session().bootloaderDriver();
    try {        const SystemType type = driver->systemType();
        say(QString("system type: %1/%2").arg(type.type).arg(type.subtype));
        say(QString("secure bootloader: %1").arg(driver->isSecureBootloader() ? "yes" : "no"));
        std::shared_ptr<BlockDeviceRegistry> registry = driver->blockDeviceRegistry();
        for (const std::shared_ptr<BlockDevice>& device : registry->devices()) {
            const auto* medium = dynamic_cast<const L2blBlockDevice*>(device.get());
            say(QString("medium %1: type 0x%2, block size %3, blocks %4")
                    .arg(medium ? medium->mediumIndex() : 0)
                    .arg(device->mediumType(), 8, 16, QChar('0'))
                    .arg(device->blockSize())
                    .arg(device->blockCount()));
        }
        if (driver->isSecureBootloader())
            return kExitSuccess;
        FilesystemManager manager(registry);
        manager.scan();
        for (int32_t i = 0; i < manager.fileSystemCount(); ++i) {
            std::shared_ptr<Filesystem> fs = manager.fileSystemAt(i);
            if (!fs->isOpen()) {
                say(QString("file system %1: %2, not readable").arg(i).arg(filesystemKindName(fs->filesystemType())));
                continue;
            }
            say(QString("file system %1: %2").arg(i).arg(filesystemKindName(fs->filesystemType())));
            for (const FileEntry& entry : fs->listFiles())
                say(QString("  %1  type=%2 size=%3 capacity=%4")
                        .arg(QString::fromStdString(entry.name))
                        .arg(entry.type)
                        .arg(entry.size)
                        .arg(entry.capacity));
        }
    } catch (const std::exception& e) {
        fail(QString::fromLatin1(e.what()));
        return kExitFailed;
    }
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
    taskMessage("Connection established");

    std::shared_ptr<UpgradeTask> task;
    const DeviceSession::Result created = session().createTask(bundle, task);
    if (!created.ok()) {
        fail(created.text);
        return kExitFailed;
    }
    connect(task.get(), &UpgradeTask::message, this, &CliApp::taskMessage);
    if (dynamic_cast<Task*>(task.get())) {
        connect(task.get(), &UpgradeTask::progress, this, [this](int current, int) { m_bar.update(current, m_totalBytes); });
        for (const FileDescriptor& file : bundle->files(session().bootloaderDriver()->systemType()))
            m_totalBytes += bundle->readFile(file.name).size();
    }

    waitFor(*task);
    say("Uploading completed");
    const TaskOutcome outcome = task->outcome();
    if (outcome.kind != TaskOutcomeKind::Done)
        fail("the upgrade failed: " + outcome.reason);
    return exitStatusFor(outcome.kind);
}

int CliApp::remote() {
    QSharedPointer<GenericBundle> bundle = openBundle(QString::fromStdString(m_options.arguments.at(1)));
    if (!bundle) {
        fail("Unable to open firmware file");
        return kExitUsage;
    }
    QString host;
    int port = 0;
    splitHostPort(QString::fromStdString(m_options.arguments.at(0)), host, port);
    const DeviceSession::Result connected = session().connectRemote(host, port);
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
        fail("the upgrade failed: " + outcome.reason);
        return exitStatusFor(outcome.kind);
    }
    try {
        if (m_options.commit) {
            if (!task->commit()) {
                fail("the device did not acknowledge the commit");
                return kExitFailed;
            }
            taskMessage("New firmware committed");
        } else {
            if (!task->rollback()) {
                fail("the device did not acknowledge the roll-back");
                return kExitFailed;
            }
            taskMessage("Rolled back to the previous firmware");
        }
    } catch (const std::exception& e) {
        fail(QString::fromLatin1(e.what()));
        return kExitFailed;
    }
    return kExitSuccess;
}
