#pragma once
// One connected unit: the driver a connection made, the file systems of its media (scanned once, and
// again when asked), its settings file found and parsed by the one reader below, its identity, and
// the answers to what it can do, each with the one sentence every front end shows when it cannot.
// The operations (tasks/upgradetask.h) and the front ends ask it; none decides these things itself.
//
// Used by one thread at a time (the thread that talks to the device).

#include "device/systemtype.h"
#include "l2bl/l2bldriver.h"
#include "rpu/rpudriver.h"
#include "settings/devicesettings.h"
#include "storage/filesystem.h"
#include "storage/filesystemmanager.h"
#include "storage/progresslistener.h"
#include "tasks/upgradetask.h"

#include <QSharedPointer>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <vector>

// The unit's settings file as the one reader found it: the first file named "invariants" of type 2,
// in list order; its bytes as listed (an entry of size 0 is empty, although an SFS would read its
// whole reservation); its values parsed with the chunk kinds `settings` was registered with.
struct SettingsFile {
    bool found = false;
    int32_t position = -1;                   // the file system that holds it
    std::shared_ptr<Filesystem> fs;          // ... that one
    FileEntry entry;                         // ... listed as this
    std::vector<uint8_t> bytes;              // as read
    QSharedPointer<DeviceSettings> settings; // never null; what could be parsed
    bool parsed = false;                     // found, and parsed to its end
    QString problem;                         // found but not understood: the parser's words

    // Who the unit is by these settings (known when the file was found).
    UnitIdentity identity(const SystemType& systemType) const;
};

// Finds and reads the settings file of the unit whose file systems `manager` has scanned, parsing it
// into `settings` (registered by the caller, or with the chunk kinds of `systemType`'s model by the
// second form). Transport errors, time-outs and a file that cannot be read whole propagate; a file
// that cannot be parsed is reported in `problem` and keeps what was parsed before the damage.
SettingsFile readSettingsFile(FilesystemManager& manager, const QSharedPointer<DeviceSettings>& settings);
SettingsFile readSettingsFile(FilesystemManager& manager, int32_t systemType);

// Whether a listed file is the settings file: named "invariants", of type 2.
bool isSettingsFile(const FileEntry& entry);
// An empty container with the chunk kinds of `systemType`'s model registered (none for a model
// without them: every chunk then stays raw).
QSharedPointer<DeviceSettings> modelSettings(int32_t systemType);
// Parses `file.bytes` into `file.settings` (made when null): sets `parsed`, or `problem` with what
// was parsed before the damage kept. The reader's own step, for bytes read another way (a backup).
void parseSettingsFile(SettingsFile& file);

// The contents of a listed file, as long as it is listed: an entry of size 0 is empty (an SFS would
// read its whole reservation), and a read that gives another size is a FilesystemException.
std::vector<uint8_t> readListedFile(Filesystem& fs, const FileEntry& entry);
// `bytes`, read for `entry` however the caller read them, as long as they are as long as it is
// listed; otherwise a FilesystemException naming both sizes.
std::vector<uint8_t> checkedListedSize(const FileEntry& entry, std::vector<uint8_t> bytes);

// A settings value as an operator (and a manifest) writes it: a text chunk without the zeros it is
// padded with; bytes (a MAC address) as hexadecimal pairs joined by ':'.
QString settingText(const QVariant& value);

// "id<device id>", else "mac<hex>", else "unknown": the unit in file names.
QString unitName(const UnitIdentity& unit);
// The unit in operator words, what is known of it: "system type 202/0, device id 4711, MAC
// 02:00:00:00:12:67"; "an unknown unit" when nothing is.
QString describeIdentity(const UnitIdentity& unit);

// What a unit can do, or the one sentence that says why not.
struct Capability {
    bool ok = true;
    QString why; // empty when it can

    static Capability yes() { return {}; }
    static Capability no(QString reason) { return {false, std::move(reason)}; }
    explicit operator bool() const { return ok; }
};

// Makes `listener` hear the writes of the file systems `manager` holds now, until it goes out of
// scope: a connected unit's file systems outlive the operation that writes through them.
class ListeningToWrites {
public:
    ListeningToWrites(const FilesystemManager& manager, ProgressListener* listener);
    ~ListeningToWrites();
    ListeningToWrites(const ListeningToWrites&) = delete;
    ListeningToWrites& operator=(const ListeningToWrites&) = delete;

private:
    std::vector<std::shared_ptr<Filesystem>> m_fileSystems;
};

class ConnectedUnit {
public:
    // A standard or secure bootloader, or a running device's service. Sends nothing.
    explicit ConnectedUnit(QSharedPointer<L2blDriver> bootloader);
    explicit ConnectedUnit(std::shared_ptr<RpuDriver> remote);

    QSharedPointer<L2blDriver> bootloader() const { return m_bootloader; }
    std::shared_ptr<RpuDriver> remote() const { return m_remote; }
    bool isBootloader() const { return static_cast<bool>(m_bootloader); }
    SystemType systemType() const;
    // What is connected, for a status line: "system type 202/0, standard bootloader" (or secure),
    // "running device, system type 202/0".
    QString describe() const;

    // Whether the unit can read the files it holds back: a standard bootloader can; a secure one
    // keeps its images where no read reaches them, and a running device's service has no read.
    Capability canReadBack() const;
    // Whether a whole-unit backup can be taken of it, and a backup restored onto it (both read back).
    Capability canBackUp() const;
    Capability canRestore() const;

    // The file systems of its media: scanned on the first call, and again with `rescan` or after
    // mediaWritten(); every operation of the connection plans and writes through this scan. A
    // standard bootloader only; null otherwise. Reads the media's headers.
    std::shared_ptr<FilesystemManager> fileSystems(bool rescan = false);
    // An operation has begun to write the media: the next fileSystems() scans them anew, so that no
    // later operation plans on a view that a failed write left behind.
    void mediaWritten() { m_stale = true; }
    // Its settings file, read by the one reader over fileSystems(rescan) with the chunk kinds of its
    // model; not found on a connection that cannot read back.
    SettingsFile settingsFile(bool rescan = false);
    // Who it is: system type and subtype, and the device id and MAC address of its settings.
    UnitIdentity identity(bool rescan = false);

private:
    QSharedPointer<L2blDriver> m_bootloader;
    std::shared_ptr<RpuDriver> m_remote;
    std::shared_ptr<FilesystemManager> m_fileSystems;
    bool m_stale = false;
};
