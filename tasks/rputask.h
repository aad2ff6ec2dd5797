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
#include <QString>

#include <memory>
#include <optional>

// The remote upgrade's waits after a reboot request: the reboot pause (45 s), during which the device
// is asked about once a second (1 s) whether it still runs, then up to 15 tries 10 s apart to find it
// back. Tests shorten them.
struct RemoteTiming {
    int rebootWaitMs = 45000;
    int retryWaitMs = 10000;
    int attempts = 15;
    int probeIntervalMs = 1000;

    // "REBOOT_MS,RETRY_MS[,ATTEMPTS[,PROBE_MS]]", fields left out keeping their defaults; nothing for
    // any other text (a negative wait, no attempt, a probe interval of 0, more than four fields).
    static std::optional<RemoteTiming> parse(const QString& text);
};

class RpuTask : public UpgradeTask, public ProgressListener {
    Q_OBJECT
public:
    static constexpr int kDefaultRebootWaitMs = RemoteTiming().rebootWaitMs;
    static constexpr int kDefaultRetryWaitMs = RemoteTiming().retryWaitMs;
    static constexpr int kDefaultReconnectAttempts = RemoteTiming().attempts;
    // How often the device is asked during the reboot wait whether it still runs.
    static constexpr int kDefaultProbeIntervalMs = RemoteTiming().probeIntervalMs;

    // Stores the driver and the bundle; no device traffic.
    RpuTask(std::shared_ptr<RpuDriver> driver, QSharedPointer<GenericBundle> bundle, QObject* parent = nullptr);

    void onProgress(int32_t, int32_t) override {}

    // "Upgrade the running device with NAME".
    QString description() const override;
    // The images the service would be sent, from the bundle and the identity the device gave; the
    // device is not asked anything more.
    QList<OperationPlan> plan() override;

    // The waits after the reboot command (45 s, then up to 15 tries 10 s apart); tests shorten them.
    void setReconnectTiming(int rebootWaitMs, int retryWaitMs, int attempts);
    // The pace of the probes during the reboot wait (1 s); tests shorten it with the wait.
    void setProbeInterval(int probeIntervalMs) { m_timing.probeIntervalMs = probeIntervalMs; }
    // All four at once. Set before start().
    void setTiming(const RemoteTiming& timing) { m_timing = timing; }

signals:
    // The device runs the new firmware: answer with commit() or rollback() (answerCommitQuestion()
    // does, for a front end that holds any task).
    void commitRequest();

public slots:
    // Keeps the new firmware (flags 0). Returns whether the device acknowledged.
    bool commit();
    // Drops the new firmware: flags 3, then the reboot into the previous one, watched for proof of
    // the restart as the upgrade's reboot is (the connection held across the pause, the probes), and
    // the tries until the device identifies again. True only when the device acknowledged the flags,
    // proved its restart and came back; otherwise false, with the reason in `why`. stop() ends the
    // waits.
    bool rollback(QString* why = nullptr);

protected:
    // Emits no progress(int, int). The byte events, which the window's bar follows, count whole
    // images, each when the device has taken it.
    void flow() override;
    // commit() or rollback(), with their messages and reasons.
    TaskOutcome answer(CommitAnswer answer) override;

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
    RemoteTiming m_timing;
};
