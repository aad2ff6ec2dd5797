// The commands that talk to a device: info, upload, remote.
#include "cli/cliapp.h"

#include "storage/filesystemmanager.h"
#include "bundle/genericbundle.h"
#include "l2bl/l2blblockdevice.h"
#include "log/log.h"
#include "tolvekio/posix/posixuartlinemanager.h"
#include "rpu/rpudriver.h"
#include "tasks/rputask.h"
#include "tasks/securebootloadertask.h"
#include "l2bl/standardl2bldriver.h"
#include "tolvekio/standardlinemanager.h"
#include "tasks/task.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <cstdlib>
#include <stdexcept>

namespace {

constexpr int kRemotePort = 5513;
constexpr unsigned long kRemoteSettleMs = 400;
// For tests only: "REBOOT_MS,RETRY_MS[,ATTEMPTS]" replaces the remote upgrade's 45 s / 10 s / 15 waits.
const char* const kTestReconnectTiming = "TOLVEK_TEST_RECONNECT_TIMING";

const char* fileSystemKind(int32_t type) {
    switch (type) {
    case 1:
        return "CodeA";
    case 2:
        return "SFS";
    case 3:
        return "Onefile";
    default:
        return "unknown";
    }
}

std::unique_ptr<tolvekio::LineManager> makeLineManager() {
    return std::make_unique<tolvekio::StandardLineManager>(tolvekio::PosixUartLineManager::defaultComLinkDir());
}

// "HOST" -> tlmx://HOST:5513; "HOST:PORT" keeps the given port.
std::string remoteAddress(const std::string& hostArgument) {
    const size_t colon = hostArgument.rfind(':');
    if (colon != std::string::npos && colon + 1 < hostArgument.size() &&
        hostArgument.find_first_not_of("0123456789", colon + 1) == std::string::npos)
        return "tlmx://" + hostArgument;
    return "tlmx://" + hostArgument + ":" + std::to_string(kRemotePort);
}

} // namespace

void CliApp::taskMessage(const QString& text) {
    logMessage(LOG_INFO, "%s", text.toLocal8Bit().constData());
    m_lastMessage = text;
    if (text == "Successfully done")
        m_succeeded = true;
    say(text);
}

void CliApp::waitFor(QThread& task) {
    QEventLoop loop;
    connect(&task, &QThread::finished, &loop, &QEventLoop::quit);
    task.start();
    logMessage(LOG_DEBUG, "Task started");
    loop.exec();
    task.wait();
    QCoreApplication::sendPostedEvents(); // deliver the messages queued before the end
    m_bar.finish();
}

int CliApp::connectBootloader(const std::string& address, QSharedPointer<L2blDriver>& driver) {
    std::unique_ptr<tolvekio::LineManager> lines = makeLineManager();
    logMessage(LOG_DEBUG, "Creating IO line: %s", address.c_str());
    try {
        m_tlmx = lines->open(address);
        if (!m_tlmx) {
            fail("Unable to connect");
            return kExitNoDevice;
        }
        logMessage(LOG_DEBUG, "Line created: %08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_tlmx.get())));
        driver.reset(new StandardL2blDriver(m_tlmx));
        logMessage(LOG_DEBUG, "Initializing l2bl");
        if (!driver->initialize(address)) {
            fail("Unable to connect device");
            return kExitNoDevice;
        }
        driver->negotiateSpeed();
    } catch (const std::exception& e) {
        fail(QString::fromLatin1(e.what()));
        return kExitNoDevice;
    }
    return kExitSuccess;
}

int CliApp::info() {
    QSharedPointer<L2blDriver> driver;
    if (const int code = connectBootloader(m_options.arguments.at(0), driver))
        return code;
    try {
        const SystemType type = driver->systemType();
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
                say(QString("file system %1: %2, not readable").arg(i).arg(fileSystemKind(fs->filesystemType())));
                continue;
            }
            say(QString("file system %1: %2").arg(i).arg(fileSystemKind(fs->filesystemType())));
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
    QSharedPointer<L2blDriver> driver;
    if (const int code = connectBootloader(m_options.arguments.at(0), driver))
        return code;
    taskMessage("Connection established");

    std::unique_ptr<QThread> task;
    try {
        if (driver->isSecureBootloader()) {
            auto* secure = new SecureBootloaderTask(driver, bundle);
            connect(secure, &SecureBootloaderTask::message, this, &CliApp::taskMessage);
            task.reset(secure);
        } else {
            auto* standard = new Task(driver, bundle);
            connect(standard, &Task::message, this, &CliApp::taskMessage);
            connect(standard, &Task::progress, this, [this](int current, int) { m_bar.update(current, m_totalBytes); });
            task.reset(standard);
        }
    } catch (const std::exception& e) {
        fail(QString::fromLatin1(e.what()));
        return kExitFailed;
    }
    for (const FileDescriptor& file : bundle->files(driver->systemType()))
        m_totalBytes += bundle->readFile(file.name).size();

    waitFor(*task);
    say("Uploading completed");
    if (!m_succeeded) {
        fail("the upgrade failed: " + m_lastMessage);
        return kExitFailed;
    }
    return kExitSuccess;
}

int CliApp::remote() {
    QSharedPointer<GenericBundle> bundle = openBundle(QString::fromStdString(m_options.arguments.at(1)));
    if (!bundle) {
        fail("Unable to open firmware file");
        return kExitUsage;
    }
    const std::string address = remoteAddress(m_options.arguments.at(0));
    std::shared_ptr<RpuDriver> driver;
    try {
        std::unique_ptr<tolvekio::LineManager> lines = makeLineManager();
        m_tlmx = lines->open(address);
        driver = std::make_shared<RpuDriver>(m_tlmx);
        QThread::msleep(kRemoteSettleMs);
        if (!m_tlmx || !driver->initialize()) {
            fail("Unable to to connect device");
            return kExitNoDevice;
        }
    } catch (const std::exception& e) {
        fail(QString::fromLatin1(e.what()));
        return kExitNoDevice;
    }
    taskMessage("Connection established");

    RpuTask task(driver, bundle);
    if (const char* timing = std::getenv(kTestReconnectTiming)) {
        int reboot = 0, retry = 0, attempts = RpuTask::kDefaultReconnectAttempts;
        if (std::sscanf(timing, "%d,%d,%d", &reboot, &retry, &attempts) >= 2)
            task.setReconnectTiming(reboot, retry, attempts);
    }
    bool asked = false;
    connect(&task, &RpuTask::message, this, &CliApp::taskMessage);
    connect(&task, &RpuTask::commitRequest, this, [&asked] { asked = true; });
    waitFor(task);
    if (!asked) {
        fail("the upgrade failed: " + m_lastMessage);
        return kExitFailed;
    }
    try {
        if (m_options.commit) {
            if (!task.commit()) {
                fail("the device did not acknowledge the commit");
                return kExitFailed;
            }
            taskMessage("New firmware committed");
        } else {
            if (!task.rollback()) {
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
