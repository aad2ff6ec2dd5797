#pragma once
// The secure bootloader upgrade: each image of an encrypted bundle is announced with its key
// material and streamed in 512-byte blocks; the bootloader decrypts, checks and stores it.

#include "settings/devicecontext.h"
#include "bundle/filedescriptor.h"
#include "bundle/genericbundle.h"
#include "l2bl/l2bldriver.h"

#include "tasks/upgradetask.h"

#include <QSharedPointer>

#include <memory>

class SecureBootloaderTask : public UpgradeTask {
    Q_OBJECT
public:
    // Stores the driver and the bundle; no device traffic.
    SecureBootloaderTask(QSharedPointer<L2blDriver> driver, QSharedPointer<GenericBundle> bundle,
                         QObject* parent = nullptr);

    // "Upgrade with NAME through the secure bootloader".
    QString description() const override;
    // The files in the order they would be streamed, from the bundle alone (the device is not read).
    QList<OperationPlan> plan() override;

protected:
    // Emits no progress(int, int). The byte events, which the window's bar follows, count the blocks
    // the device acknowledged.
    void flow() override;

private:
    // Sends one image. Returns why the device refused a block or the end of the file (empty when it
    // accepted all); throws std::runtime_error for a file that cannot be streamed or a refused start.
    QString uploadFile(const FileDescriptor& file, const QByteArray& bytes);

    QSharedPointer<GenericBundle> m_bundle;
    QSharedPointer<L2blDriver> m_driver;
    std::shared_ptr<DeviceContext> m_context;
};
