/*
 * Turns a path into an opened bundle, or into the reason there is none. A refused signature ends
 * the work before any bundle reads the file; otherwise the two bundle kinds are tried in turn, and
 * only when both fail is the file examined again to find a reason. The outcome travels in
 * OpenedFirmware, from which errorText() builds the operator's message.
 */
#include "bundle/firmwarefile.h"

#include "bundle/firmwarebundle.h"
#include "bundle/multibundle.h"
#include "bundle/ziparchive.h"
#include "log/log.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace {

// Why a file that neither bundle kind opened is no firmware file, from the outside in.
QString diagnose(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("no such file");
    if (info.isDir())
        return QStringLiteral("it is a folder");
    // Opened only to obtain the system's reason, such as missing permission, which would otherwise
    // be reported as a bad archive.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("it cannot be read: %1").arg(file.errorString().toLower());
    file.close();
    ZipArchive archive;
    if (!archive.open(path))
        return QStringLiteral("not a zip archive");
    if (archive.declaredSize(QStringLiteral("manifest.xml")) < 0)
        return QStringLiteral("it has no manifest.xml");
    // Reached by elimination: the archive and its manifest exist, yet neither bundle kind took it.
    return QStringLiteral("its manifest.xml is not a firmware manifest");
}

} // namespace

QString OpenedFirmware::errorText(const QString& path) const {
    if (!signature.accepted())
        return signature.refusal;
    // Both texts go in with one arg() call, so a "%2" inside the path stays as it is.
    return QStringLiteral("Unable to open firmware file %1: %2").arg(path, problem);
}

OpenedFirmware openFirmwareFile(const QString& path, const signing::SignaturePolicy& policy) {
    OpenedFirmware opened;
    opened.signature = signing::checkSignature(path, policy);
    if (!opened.signature.accepted()) {
        logMessage(LOG_ERROR, "%s", opened.signature.refusal.toLocal8Bit().constData());
        // Serves nothing, like a file that did not open.
        opened.bundle = QSharedPointer<FirmwareBundle>::create();
        return opened;
    }
    if (opened.signature.isSigned())
        logMessage(LOG_INFO, "%s is signed by %s (SHA-256 fingerprint %s)",
                   QFileInfo(path).fileName().toLocal8Bit().constData(),
                   opened.signature.signer.subject.toLocal8Bit().constData(),
                   opened.signature.signer.fingerprintText().toLatin1().constData());
    // A signed file is read from the copy its signature was checked over, never from `path` again.
    const QString readFrom = opened.signature.readPath(path);
    // Each attempt gets a new object, because open() may be called only once per bundle.
    opened.bundle = QSharedPointer<Multibundle>::create();
    if (opened.bundle->open(readFrom)) {
        opened.kind = OpenedFirmware::Kind::Multibundle;
        // Member streams reopen the archive by path when first read, possibly long after this
        // returns, so the copy must live as long as the bundle.
        opened.bundle->keepWhileOpen(opened.signature.copy);
        return opened;
    }
    opened.bundle = QSharedPointer<FirmwareBundle>::create();
    if (opened.bundle->open(readFrom)) {
        opened.kind = OpenedFirmware::Kind::Firmware;
        opened.bundle->keepWhileOpen(opened.signature.copy);
    } else {
        // Examines the file that was actually read, while errorText() names the path its caller
        // passes.
        opened.problem = diagnose(readFrom);
    }
    return opened;
}

QString invalidSystemTypeText(const GenericBundle& bundle, const SystemType& unit) {
    QStringList types;
    // Types 18/0 and 18/1 become "the file is for 18/0, 18/1".
    for (const SystemType& type : bundle.systemTypes())
        types << QStringLiteral("%1/%2").arg(type.type).arg(type.subtype);
    const QString served = types.isEmpty()
                               ? QStringLiteral("the file serves no system type")
                               : QStringLiteral("the file is for %1").arg(types.join(QStringLiteral(", ")));
    // Chained arg() calls fill the lowest marker left; `served` goes in first and brings no
    // markers of its own.
    return QStringLiteral("Invalid system type: %1, this unit is %2/%3")
        .arg(served)
        .arg(unit.type)
        .arg(unit.subtype);
}
