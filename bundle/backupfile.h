#pragma once
// A whole-unit backup kept as a .fw file: a single-device firmware file (manifest root "firmware")
// whose "file" elements are the unit's images, so that an upload writes them like any other bundle,
// plus a "backup" element that the firmware reader ignores and that records the rest: which unit
// (system type, device id, MAC), when, every file system and every file as it was listed (stored
// name, type code, size), the settings file and the files no upload writes, and the CRC-32 and
// SHA-256 of every member. The member "record.sha256" holds the SHA-256 of the manifest itself, so
// that an edited record is refused (backups of version 1 lack both and are read on their CRC-32s).
//
//   <firmware>
//     <meta_data><comment>..</comment><bundle_id>backup-..</bundle_id></meta_data>
//     <device_constraints><device_type>202</device_type></device_constraints>
//     <backup version="2" created="2026-12-16T05:40:00Z" system_type="202" subtype="0"
//             device_id="13238273" mac="0066..">
//       <file_system position="0" kind="SFS" readable="true"/>
//       <settings member="invariants" media_num="0" stored_name="(hex)" type_code="2" listed="0"
//                 size=".." crc32=".." sha256=".."/>
//       <kept member=".." media_num=".." stored_name="(hex)" type_code=".." size=".." crc32=".."
//             sha256=".."/>
//     </backup>
//     <file name="mcu.bin" type="mcu" media_num="1" format="bin" stored_name="(hex)" type_code="0"
//           size=".." crc32=".." sha256=".."/>
//   </firmware>
//
// Stored names are kept as hexadecimal bytes: a medium's names need not be text.

#include "bundle/bytesource.h"
#include "device/systemtype.h"
#include "station/newfile.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <memory>

#include <cstdint>
#include <functional>
#include <string>

struct BackupMember {
    enum class Role {
        Image,    // a "file" element: an upload writes it
        Settings, // the unit's settings file, stored as it was read
        Kept,     // a file of a type no upload writes; only a restore writes it back
    };
    Role role = Role::Image;
    QString member;         // the archive member
    int32_t position = 0;   // the file system's position in the device's list (the media number)
    std::string storedName; // the name as the file system listed it
    int32_t typeCode = 0;   // the type it was listed with
    int32_t listed = 0;     // its place in the file system's list, from 0
    QString type;           // images: the manifest type ("fpga", "mcu", ...)
    QString format;         // images: the name's extension, when it has one
    QString invariantKey;   // images: the settings value that named this file, and its text
    QString invariantValue;
    uint32_t crc32 = 0; // of the member's bytes
    QByteArray sha256;  // ... and their SHA-256 (32 bytes; empty in a record of version 1)
    ByteSource bytes;   // the contents: a member of the backup file once written or read, streamed
};

struct BackupFileSystem {
    int32_t position = 0;
    QString kind;          // "SFS", "CodeA", "Onefile", "unknown"
    bool readable = false; // it opened, so its files are in the backup; a restore leaves others alone
};

struct BackupRecord {
    SystemType systemType;
    uint32_t deviceId = 0; // 0 when the settings hold none
    QByteArray mac;        // empty when the settings hold none
    QDateTime created;     // UTC
    QList<BackupFileSystem> fileSystems;
    QList<BackupMember> members;
    bool partial = false; // a file system the unit has is not in it (taken with --partial; read: any
                          // file system not readable, as older records do not say it)
    bool hashed = false;  // read from a file whose record and members carry their SHA-256 (version 2 on);
                          // older backups are checked by the members' CRC-32 only
    // What the members' sources read from, kept while the record lives (the verified copy of a signed
    // backup); null for a backup read from its own file.
    std::shared_ptr<const void> kept;

    // "id<device id>", else "mac<hex>", else "unknown": the unit in file names.
    QString unitName() const;
    // The unit for the operator: "device id N, MAC aa:bb:.., system type T/S".
    QString unitText() const;
    // The record's members on the file system at `position`, in the order they were listed.
    QList<BackupMember> membersAt(int32_t position) const;
};

// The SHA-256 of `bytes`.
QByteArray backupSha256(const QByteArray& bytes);
// The CRC-32 of `bytes` (zlib's).
uint32_t backupCrc32(const QByteArray& bytes);

// Writes `record` with its members' bytes as a .fw file at `path`, through a temporary file next
// to it that claims its name at the end (station/newfile.h), so a failed write leaves no half file
// and processes writing into one folder at once never clash. Member names, CRC-32s and the firmware
// part are made here. Refuses an existing `path`, or with TakenName::NextFree takes the next free
// numbered name; `writtenPath` gets the name taken. False with the reason in `error`.
bool writeBackupFile(const QString& path, BackupRecord record, QString* error,
                     station::TakenName taken = station::TakenName::Refuse, QString* writtenPath = nullptr);

// Takes the next chunk of a member's contents; false when it cannot be written.
using BackupChunkWriter = std::function<bool(const char* data, size_t size)>;
// Writes the contents of `record.members[index]` through `write`, a chunk at a time; false with the
// reason in `why` stops the backup (nothing is left behind).
using BackupContents = std::function<bool(int index, const BackupChunkWriter& write, QString* why)>;

// writeBackupFile for contents that are not at hand: each member's come from `contents` as they are
// written (read from the unit), so no member is ever held whole. The members are written first, in
// order, then the record, so `contents` may still change `record` (the roles and settings values
// found on the way), and `beforeRecord` (when set) has the last word. `record` gets the member
// names, sizes, CRC-32s and SHA-256s, and each member's `bytes` as a source in the file written.
// `pathWhenWritten`, when set, names the file once it is whole (in the folder of `path`): a name
// made from what was read.
bool writeStreamedBackupFile(const QString& path, BackupRecord& record, const BackupContents& contents,
                             QString* error, station::TakenName taken = station::TakenName::Refuse,
                             QString* writtenPath = nullptr, const std::function<void()>& beforeRecord = {},
                             const std::function<QString()>& pathWhenWritten = {});

// Reads the backup at `path`: its manifest, checked against its SHA-256 (a record of version 2 on),
// then its record whole from the archive's directory (each file a member of its own, at most one
// settings file, the members' declared sizes together within kMaxBundleImagesBytes), and only then
// every member, read through once (a chunk at a time, nothing kept) and checked against its
// recorded size, CRC-32 and SHA-256; the members' `bytes` then stream from the file, each read
// checked again by the archive's CRC-32 (ByteSourceError where it no longer holds). `isBackup`
// tells whether the file is a backup at all (a firmware file with a "backup" element). False with
// the reason in `error` (a file that is no backup, a damaged or missing member, an edited record, a
// manifest that does not describe a backup) and nothing in `record`.
bool readBackupFile(const QString& path, BackupRecord& record, QString* error, bool* isBackup = nullptr);
