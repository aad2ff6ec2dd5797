#include "tasks/uploadfile.h"

#include "bundle/firmwarefile.h"

#include <QFileInfo>
#include <QObject>

UploadFile openUploadFile(const QString& path, const signing::SignaturePolicy& policy) {
    UploadFile file;
    const OpenedFirmware opened = openFirmwareFile(path, policy);
    file.signature = opened.signature;
    file.bundle = opened.bundle;
    if (!opened.ok()) {
        file.refusal = opened.errorText(path);
        return file;
    }
    QString damage;
    const QString readFrom = opened.signature.readPath(path);
    const bool whole = readBackupFile(readFrom, file.record, &damage, &file.isBackup);
    damage.replace(readFrom, path); // the operator's name for the file, not the copy's
    if (whole) {
        file.record.kept = opened.signature.copy;
        file.notice = QObject::tr("%1 is a backup of %2, taken %3: its images are written as an upgrade, and "
                                  "the unit keeps its own settings")
                          .arg(QFileInfo(path).fileName(), file.record.unitText(),
                               file.record.created.toString(Qt::ISODate));
    } else if (file.isBackup) {
        // A backup whose members do not match their record is no firmware at all.
        file.refusal = damage;
        file.bundle.reset();
    }
    return file;
}

bool openRestoreFile(const QString& path, const signing::SignaturePolicy& policy, BackupRecord& record,
                     QString* error, signing::SignatureCheck* signature) {
    const signing::SignatureCheck check = signing::checkSignature(path, policy);
    if (signature)
        *signature = check;
    if (!check.accepted()) {
        *error = check.refusal;
        return false;
    }
    // A signed backup is read from the copy its signature was checked over.
    const QString readFrom = check.readPath(path);
    if (!readBackupFile(readFrom, record, error)) {
        error->replace(readFrom, path); // the operator's name for the file, not the copy's
        return false;
    }
    record.kept = check.copy;
    return true;
}
