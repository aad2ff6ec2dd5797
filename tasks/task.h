#pragma once
// The standard bootloader upgrade: each image goes into the device file system its manifest entry
// names, then the device's settings file ("invariants") is rewritten so the unit's settings
// survive the new firmware.

#include "settings/devicecontext.h"
#include "settings/devicesettings.h"
#include "bundle/filedescriptor.h"
#include "storage/filesystemmanager.h"
#include "bundle/genericbundle.h"
#include "l2bl/l2bldriver.h"
#include "storage/progresslistener.h"

#include <QSharedPointer>
#include <QThread>

#include <memory>

class Task : public QThread, public ProgressListener {
    Q_OBJECT
public:
    // Runs in the creating (GUI) thread and already reads the device: builds the file system
    // manager over the driver's media and opens the file systems. Their errors propagate.
    Task(QSharedPointer<L2blDriver> driver, QSharedPointer<GenericBundle> bundle, QObject* parent = nullptr);

    // Called by the file systems on the worker thread after each written block.
    void onProgress(int32_t done, int32_t total) override;

    // Where the copy of the device's settings file goes before it is rewritten (default: the
    // working directory), and the path of the copy made by the last run (empty when none).
    void setSettingsCopyDirectory(const QString& directory) { m_copyDirectory = directory; }
    QString settingsCopyPath() const { return m_copyPath; }

signals:
    // `current` percent of `total` (always 100).
    void progress(int current, int total);
    void message(QString msg);

protected:
    // Runs the flow; any exception ends it with "Unable to upload image: %1".
    void run() override;

private:
    void flow();
    bool uploadFile(const FileDescriptor& file, const QByteArray& bytes);
    bool readInvariants(QSharedPointer<DeviceSettings>& settings);
    bool fixInvariants(QSharedPointer<DeviceSettings>& settings);
    bool saveInvariants(QSharedPointer<DeviceSettings>& settings);
    // Writes the settings bytes read from the device next to the log, before anything rewrites them.
    void keepSettingsCopy(const std::vector<uint8_t>& original, const QSharedPointer<DeviceSettings>& settings);

    QSharedPointer<GenericBundle> m_bundle;
    QSharedPointer<L2blDriver> m_driver;
    QSharedPointer<FilesystemManager> m_fsManager;
    int32_t m_filesDone = 0;
    int32_t m_filesTotal = 0;
    int m_lastPercent = -1; // the value of the last progress signal
    std::shared_ptr<DeviceContext> m_context;

    QString m_copyDirectory = ".";
    QString m_copyPath;
};
