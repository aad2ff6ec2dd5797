#pragma once
// The unit's settings file around a write: the station's copy of it (the invariants-...bin file an
// upgrade keeps before it rewrites the settings, which restore-settings writes back), and the one
// block read back after every write of it, so that a file the device stored wrong is never reported
// done.

#include "settings/devicesettings.h"
#include "storage/filesystem.h"

#include <QString>

#include <cstdint>
#include <vector>

// A station copy of a unit's settings file, as read from the station's disk.
struct SettingsCopy {
    QString path;
    std::vector<uint8_t> bytes;
    // The system type its name gives ("invariants-<system type>-<unit>-<time>[-N].bin"); -1 when the
    // name does not follow that form.
    int32_t systemType = -1;
};

// Reads the copy at `path` and checks that it is a settings stream (its chunks whole, their checksums
// right), parsed with the chunk kinds of the model its name gives. False with the operator's reason in
// `*problem` for a file that cannot be read or is no whole settings stream: such a copy is never
// written to a unit.
bool readSettingsCopy(const QString& path, SettingsCopy& copy, QString* problem);

// Parses `bytes` into `settings`: empty when the stream is whole, else what is wrong with it ("chunk
// FPGA ends inside its payload ..."). What was parsed before the damage stays in `settings`.
QString parseSettingsBytes(const std::vector<uint8_t>& bytes, DeviceSettings& settings);

// The system type a copy's file name gives, or -1.
int32_t settingsCopySystemType(const QString& fileName);

// Reads the file `numId` of `fs` back (until two reads agree) and compares it with `written`: empty
// when the device holds exactly those bytes, otherwise what differs ("byte 20 reads 0xeb, 0x14 was
// written", "it reads back 52 bytes, 56 were written", "it cannot be read back: ..."). Transport
// errors and time-outs propagate; a refused read is a difference.
QString storedDifference(Filesystem& fs, uint32_t numId, const std::vector<uint8_t>& written);

// "The settings file invariants on medium 0 was stored wrong: <difference>".
QString storedWrongText(const QString& fileName, int32_t position, const QString& difference);
