#include "tasks/settingscopy.h"

#include "settings/devicesettingsexception.h"
#include "tasks/connectedunit.h"
#include "tolvekio/bytereader.h"

#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QRegularExpression>

namespace {

QString hexByte(uint8_t byte) {
    return QString("0x%1").arg(byte, 2, 16, QChar('0'));
}

} // namespace

int32_t settingsCopySystemType(const QString& fileName) {
    // The name Task::keepSettingsCopy gives: invariants-<system type>-<unit>-<time>[-N].bin.
    static const QRegularExpression form("^invariants-(-?[0-9]+)-.+\\.bin$");
    const QRegularExpressionMatch match = form.match(fileName);
    if (!match.hasMatch())
        return -1;
    bool ok = false;
    const int32_t type = match.captured(1).toInt(&ok);
    return ok ? type : -1;
}

QString parseSettingsBytes(const std::vector<uint8_t>& bytes, DeviceSettings& settings) {
    try {
        settings.parse(bytes);
    } catch (const DeviceSettingsException& e) {
        return QString::fromLatin1(e.what());
    } catch (const tolvekio::StreamEndException& e) {
        const QString why = QString::fromLatin1(e.what());
        return why.isEmpty() ? QObject::tr("it ends inside a chunk") : why;
    }
    return QString();
}

bool readSettingsCopy(const QString& path, SettingsCopy& copy, QString* problem) {
    const auto refuse = [&](const QString& why) {
        if (problem)
            *problem = why;
        return false;
    };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return refuse(QObject::tr("Unable to read the settings copy %1: %2").arg(path, file.errorString()));
    const QByteArray bytes = file.readAll();
    copy.path = QFileInfo(path).absoluteFilePath();
    copy.bytes.assign(bytes.begin(), bytes.end());
    copy.systemType = settingsCopySystemType(QFileInfo(path).fileName());
    const QSharedPointer<DeviceSettings> settings =
        copy.systemType >= 0 ? modelSettings(copy.systemType) : QSharedPointer<DeviceSettings>::create();
    const QString damage = parseSettingsBytes(copy.bytes, *settings);
    if (!damage.isEmpty() || copy.bytes.empty())
        return refuse(QObject::tr("%1 is no settings copy that can be restored: %2")
                          .arg(path, damage.isEmpty() ? QObject::tr("it is empty") : damage));
    return true;
}

QString storedDifference(Filesystem& fs, uint32_t numId, const std::vector<uint8_t>& written) {
    std::vector<uint8_t> read;
    try {
        read = written.empty() ? std::vector<uint8_t>() : fs.readFileConfirmed(numId);
    } catch (const FilesystemException& e) {
        return QObject::tr("it cannot be read back: %1").arg(QString::fromLatin1(e.what()));
    }
    for (size_t i = 0; i < std::min(read.size(), written.size()); ++i) {
        if (read[i] != written[i])
            return QObject::tr("byte %1 reads %2, %3 was written")
                .arg(i)
                .arg(hexByte(read[i]), hexByte(written[i]));
    }
    if (read.size() != written.size())
        return QObject::tr("it reads back %1 bytes, %2 were written").arg(read.size()).arg(written.size());
    return QString();
}

QString storedWrongText(const QString& fileName, int32_t position, const QString& difference) {
    return QObject::tr("The settings file %1 on medium %2 was stored wrong: %3")
        .arg(fileName)
        .arg(position)
        .arg(difference);
}
