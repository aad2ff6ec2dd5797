#pragma once
// The remote upgrade: the images and a small settings file go to a running device's
// remote-programming service, the device reboots into them, and once it is back the operator
// decides whether to keep (commit) or drop (roll back) the new firmware.

#include "bundle/filedescriptor.h"
#include "bundle/genericbundle.h"
#include "storage/progresslistener.h"
#include "rpu/rpudriver.h"

#include "tasks/upgradetask.h"

#include <QSharedPointer>

#include <memory>

class RpuTask : public UpgradeTask, public ProgressListener {
    Q_OBJECT
public:
    static constexpr int kDefaultRebootWaitMs = 45000;
    static constexpr int kDefaultRetryWaitMs = 10000;
    static constexpr int kDefaultReconnectAttempts = 15;
    // How often the device is asked during the reboot wait whether it still runs.
    static constexpr int kDefaultProbeIntervalMs = 1000;

    // Stores the driver and the bundle; no device traffic.
    RpuTask(std::shared_ptr<RpuDriver> driver, QSharedPointer<GenericBundle> bundle, QObject* parent = nullptr);

    void onProgress(int32_t, int32_t) override {}

    // The waits after the reboot command (45 s, then up to 15 tries 10 s apart); tests shorten them.
    void setReconnectTiming(int rebootWaitMs, int retryWaitMs, int attempts);
    // The pace of the probes during the reboot wait (1 s); tests shorten it with the wait.
    void setProbeInterval(int probeIntervalMs) { m_probeIntervalMs = probeIntervalMs; }

signals:
    // The device runs the new firmware: answer with commit() or rollback().
    void commitRequest();

public slots:
    // Keeps the new firmware (flags 0). Returns whether the device acknowledged.
    bool commit();
    // Drops it: flags 3, then a reboot into the previous firmware. Returns whether the device
    // acknowledged the flags.
    // Returns true only when the device acknowledged the flags, restarted and came back; otherwise
    // false, with what is known in `why`. Waits like the upgrade for the device to return (stop()
    // ends the wait).
    bool rollback(QString* why = nullptr);

protected:
    // Emits no progress: the bar does not move during a remote upgrade.
    void flow() override;

private:
    enum class Restart { Confirmed, NotConfirmed, Stopped };
    // Sends the reboot request on a connection that is still open and spends the reboot pause
    // watching for evidence of the restart (RestartCheck); once the restart is proven, waits out
    // the rest of the pause. NotConfirmed (logged) when the request could not go out, or the device
    // refused it, still answered at the end of the pause or gave no sign either way.
    Restart restartDevice();
    // Reconnects until the device identifies again; reports a device that never does. False when
    // stopped or never back.
    bool waitUntilBack();

    // Sends one image; false (after reporting the failure) for an unknown type or a refusal.
    bool uploadFile(const FileDescriptor& file, const QByteArray& bytes);

    std::shared_ptr<RpuDriver> m_driver;
    QSharedPointer<GenericBundle> m_bundle;
    int m_rebootWaitMs = kDefaultRebootWaitMs;
    int m_retryWaitMs = kDefaultRetryWaitMs;
    int m_attempts = kDefaultReconnectAttempts;
    int m_probeIntervalMs = kDefaultProbeIntervalMs;
};
