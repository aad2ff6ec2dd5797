#pragma once
// A firmware file as an upload takes it, by the one rule both front ends follow: opened as a bundle
// (bundle/firmwarefile.h); a backup (bundle/backupfile.h) recognised, with the sentence that tells
// the operator what it is, and a damaged one refused, since its images are not what was backed up.

#include "bundle/backupfile.h"
#include "bundle/genericbundle.h"
#include "signing/signaturecheck.h"

#include <QSharedPointer>
#include <QString>

struct UploadFile {
    // The bundle that opened; when none did, the single-device bundle of the last attempt (which
    // serves no device). Empty for a refused backup.
    QSharedPointer<GenericBundle> bundle;
    bool isBackup = false; // a backup, damaged or not
    BackupRecord record;   // ... what it records, when it is whole
    // Why the file cannot be uploaded, for the operator: "Unable to open firmware file PATH: why", or
    // what is damaged in a backup. Empty when it can.
    QString refusal;
    // For a whole backup: "NAME is a backup of UNIT, taken WHEN: its images are written as an
    // upgrade, and the unit keeps its own settings".
    QString notice;
    // Who signed it; or, for an unsigned file, the notice that says so (signature.notice).
    signing::SignatureCheck signature;

    bool ok() const { return refusal.isEmpty(); }
};

// Opens `path` for an upload: its signature checked by `policy` first, then the manifest and, for a
// backup, every member (to check it). Never throws.
UploadFile openUploadFile(const QString& path, const signing::SignaturePolicy& policy);

// Reads the backup at `path` for a restore: its signature checked by `policy` first (a backup is
// signed by the station that took it), then the whole backup (readBackupFile). False with the reason
// in `error`; `signature` gets what the check found. Never throws.
bool openRestoreFile(const QString& path, const signing::SignaturePolicy& policy, BackupRecord& record,
                     QString* error, signing::SignatureCheck* signature = nullptr);
