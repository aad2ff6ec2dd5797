/*
 * Writes a unit's files into a zip archive that is also a firmware bundle, and reads such an
 * archive back after checking it against its own record. On writing, each member is streamed into
 * a part file while its size, CRC-32 and SHA-256 are taken, so the manifest that records them can
 * only come after the members, and the manifest's own digest after that. On reading, the order is
 * reversed: the digest vouches for the manifest, the manifest is compared with the archive's
 * directory, and only then are the members inflated and hashed. The write and read halves share
 * the manifest's element and attribute names, so a change in one needs the same change in the
 * other.
 */
#include "bundle/backupfile.h"

#include "bundle/bundleimages.h"
#include "bundle/manifestreader.h"
#include "bundle/ziparchive.h"
#include "log/log.h"

#include <QCryptographicHash>
#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QXmlStreamWriter>

#include <zip.h>
#include <zlib.h>

#include <algorithm>

namespace {

const QString kManifestName = QStringLiteral("manifest.xml");
// The SHA-256 of the manifest, as 64 hexadecimal digits: the record's own integrity (version 2 on).
const QString kRecordHashName = QStringLiteral("record.sha256");
// 2: every member has a SHA-256 beside its CRC-32, and the manifest one in kRecordHashName.
constexpr int kRecordVersion = 2;
// Records from this version on must carry the manifest's digest and a SHA-256 for each member;
// readBackupFile accepts an earlier record on its CRC-32s alone.
constexpr int kFirstHashedVersion = 2;
// Bit 11 of a zip member's flags: its name is UTF-8.
constexpr unsigned long kUtf8NameFlag = 1ul << 11;

// Stored names are raw bytes that need not be valid UTF-8 or allowed in XML, so the record holds
// them in hexadecimal; readMember turns them back into the same bytes.
QString hexOf(const std::string& bytes) {
    return QString::fromLatin1(QByteArray(bytes.data(), static_cast<int>(bytes.size())).toHex());
}

// The member name of a file: its stored name where that is plain text no other member has (an upload
// of the backup names the file by it), otherwise one made from its place.
QString memberName(const BackupMember& m, int index, QSet<QString>& taken) {
    // Decoding replaces invalid UTF-8 with U+FFFD, so encoding the name again and comparing it
    // with the stored bytes shows whether anything was lost: a lone byte FF comes back as EF BF BD
    // and the name is not plain.
    QString name = QString::fromUtf8(m.storedName.data(), static_cast<int>(m.storedName.size()));
    const bool plain = !name.isEmpty() && name.toUtf8() == QByteArray::fromStdString(m.storedName) &&
                       std::none_of(name.begin(), name.end(), [](QChar c) {
                           return c.unicode() < 0x20 || c == QLatin1Char('/') || c == QLatin1Char('\\') ||
                                  c.unicode() == 0x7F;
                       });
    // Names are compared without regard to case, so A.bin after a.bin gets a made-up name, as does
    // a file called like the manifest or its digest. Position 2 and index 5 give m2-5.
    if (!plain || taken.contains(name.toLower()) || name.compare(kManifestName, Qt::CaseInsensitive) == 0 ||
        name.compare(kRecordHashName, Qt::CaseInsensitive) == 0)
        name = QString("m%1-%2").arg(m.position).arg(index);
    taken.insert(name.toLower());
    return name;
}

// Opens the member `name` for writing in `zip`, stamped `when`.
bool openMember(zipFile zip, const QString& name, const QDateTime& when) {
    zip_fileinfo info{};
    // A zip entry's time has no zone and is by custom local time, hence the conversion. minizip
    // counts months from 0 where QDate counts from 1.
    const QDateTime local = when.toLocalTime();
    info.tmz_date.tm_year = static_cast<uInt>(local.date().year());
    info.tmz_date.tm_mon = static_cast<uInt>(local.date().month() - 1);
    info.tmz_date.tm_mday = static_cast<uInt>(local.date().day());
    info.tmz_date.tm_hour = static_cast<uInt>(local.time().hour());
    info.tmz_date.tm_min = static_cast<uInt>(local.time().minute());
    info.tmz_date.tm_sec = static_cast<uInt>(local.time().second());
    const QByteArray utf8 = name.toUtf8();
    // The negative window size asks for raw deflate, without zlib's header and trailer, as the zip
    // format needs. The name is passed as UTF-8, which the flag must announce or other tools may
    // read it in a legacy code page.
    return zipOpenNewFileInZip4_64(zip, utf8.constData(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                   Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                   nullptr, 0, 0, kUtf8NameFlag, 0) == ZIP_OK;
}

// For small contents already in memory: the manifest and its digest. Empty data skips the write,
// leaving an empty member. The conditions run in order, so a failed open or write also skips the
// close, and the caller's zipClose ends the archive.
bool addMember(zipFile zip, const QString& name, const QByteArray& data, const QDateTime& when,
               QString* error) {
    if (!openMember(zip, name, when) ||
        (data.size() > 0 &&
         zipWriteInFileInZip(zip, data.constData(), static_cast<unsigned>(data.size())) != ZIP_OK) ||
        zipCloseFileInZip(zip) != ZIP_OK) {
        *error = QObject::tr("Unable to write %1 into the backup file").arg(name);
        return false;
    }
    return true;
}

// Writes `m`'s contents from `fill` as the member m.member, taking their size, CRC-32 and SHA-256 as
// they pass; m.bytes then names the member in the file at `part`.
bool addStreamedMember(zipFile zip, const QString& part, BackupMember& m, const QDateTime& when,
                       const std::function<bool(const BackupChunkWriter&, QString*)>& fill, QString* error) {
    // The member name must already be set: writeStreamedBackupFile names all members before the
    // first one is written.
    if (!openMember(zip, m.member, when)) {
        *error = QObject::tr("Unable to write %1 into the backup file").arg(m.member);
        return false;
    }
    uLong crc = crc32(0L, Z_NULL, 0);
    QCryptographicHash sha(QCryptographicHash::Sha256);
    uint64_t size = 0;
    bool written = true;
    // Handed to `fill`, which calls it as often as it likes. Once a write has failed, `written`
    // stays false and each later call returns false without touching the archive.
    const BackupChunkWriter write = [&](const char* data, size_t count) {
        // zlib's and minizip's lengths are unsigned int: a chunk larger than that goes in pieces.
        while (written && count > 0) {
            // A piece of at most 1 GiB also fits the int that QByteArray takes: a chunk of 2.5 GiB
            // goes as 1, 1 and 0.5 GiB.
            const unsigned piece = static_cast<unsigned>(std::min<size_t>(count, 1u << 30));
            crc = crc32(crc, reinterpret_cast<const Bytef*>(data), piece);
            sha.addData(QByteArray::fromRawData(data, static_cast<int>(piece)));
            written = zipWriteInFileInZip(zip, data, piece) == ZIP_OK;
            size += piece;
            data += piece;
            count -= piece;
        }
        return written;
    };
    QString why;
    // The member is closed whether or not `fill` succeeded, so a failure leaves no member open in
    // the archive.
    const bool filled = fill(write, &why);
    const bool closed = zipCloseFileInZip(zip) == ZIP_OK;
    // `fill` may fail without a reason of its own, as streamSource does when `write` refuses a
    // chunk; the general message then stands in for it.
    if (!filled) {
        *error = why.isEmpty() ? QObject::tr("Unable to write %1 into the backup file").arg(m.member) : why;
        return false;
    }
    // Checked apart from `filled`, since a `fill` that ignores a refused chunk can still return
    // true.
    if (!written || !closed) {
        *error = QObject::tr("Unable to write %1 into the backup file").arg(m.member);
        return false;
    }
    m.crc32 = static_cast<uint32_t>(crc);
    m.sha256 = sha.result();
    // The size and CRC-32 are those just counted, so a later read of the member can be held
    // against what was written. The path is still that of the part file; writeStreamedBackupFile
    // changes it once the file has its final name.
    m.bytes = ByteSource::member(part, m.member, size, m.crc32,
                                 QObject::tr("The backup's member %1 is damaged").arg(m.member));
    return true;
}

// Streams `source` through `write` a chunk at a time; false (with why) when it does not read whole.
bool streamSource(const ByteSource& source, const BackupChunkWriter& write, QString* why) {
    try {
        const std::unique_ptr<std::istream> stream = source.open();
        std::vector<char> chunk(ByteSource::kChunkBytes);
        while (true) {
            // The last read usually comes up short and sets the stream's fail state, yet it may
            // have delivered bytes, so `got` is written before the state is tested. A source of
            // exactly one chunk takes two reads: a full one, then one of 0 bytes that ends the
            // loop.
            stream->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            const size_t got = static_cast<size_t>(stream->gcount());
            // `why` is left untouched here, as the refusal came from the writer and not from the
            // source.
            if (got > 0 && !write(chunk.data(), got))
                return false;
            if (!*stream)
                return true;
        }
    } catch (const ByteSourceError& e) {
        *why = QString::fromLocal8Bit(e.what());
        return false;
    }
}

// To be called straight after the element is begun, as QXmlStreamWriter takes attributes only
// there. The size and digests must be final, so the member has to be streamed first.
void writeMemberAttributes(QXmlStreamWriter& xml, const BackupMember& m) {
    xml.writeAttribute("stored_name", hexOf(m.storedName));
    xml.writeAttribute("type_code", QString::number(m.typeCode));
    xml.writeAttribute("listed", QString::number(m.listed));
    xml.writeAttribute("size", QString::number(m.bytes.size()));
    // Padded to eight digits, which readMember insists on: 1A2B is written as 00001a2b.
    xml.writeAttribute("crc32", QString("%1").arg(m.crc32, 8, 16, QChar('0')));
    xml.writeAttribute("sha256", QString::fromLatin1(m.sha256.toHex()));
}

// Builds the whole manifest in memory from a record whose members are already written. Settings
// and kept files go inside the backup element, while images become file elements directly under
// the root, beside the bundle's usual meta_data and device_constraints. readBackupFile looks for
// each in these places.
QByteArray manifestOf(const BackupRecord& r) {
    QByteArray out;
    QXmlStreamWriter xml(&out);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    xml.writeStartElement("firmware");
    xml.writeStartElement("meta_data");
    xml.writeTextElement(
        "comment", QString("Backup of %1, taken %2").arg(r.unitText(), r.created.toString(Qt::ISODate)));
    // System type 7 and device id 42 give backup-7-id42- and then the time. The Z is literal text
    // in the format, not a conversion, so `created` has to be in UTC already.
    xml.writeTextElement("bundle_id", QString("backup-%1-%2-%3")
                                          .arg(r.systemType.type)
                                          .arg(r.unitName(), r.created.toString("yyyyMMddTHHmmssZ")));
    xml.writeEndElement();
    xml.writeStartElement("device_constraints");
    xml.writeTextElement("device_type", QString::number(r.systemType.type));
    xml.writeEndElement();

    xml.writeStartElement("backup");
    xml.writeAttribute("version", QString::number(kRecordVersion));
    xml.writeAttribute("created", r.created.toString(Qt::ISODate));
    xml.writeAttribute("system_type", QString::number(r.systemType.type));
    xml.writeAttribute("subtype", QString::number(r.systemType.subtype));
    // 0 stands for an unknown device id and is left out, because the reader refuses a device_id
    // below 1 where the attribute exists.
    if (r.deviceId != 0)
        xml.writeAttribute("device_id", QString::number(r.deviceId));
    if (!r.mac.isEmpty())
        xml.writeAttribute("mac", QString::fromLatin1(r.mac.toHex()));
    if (r.partial)
        xml.writeAttribute("partial", "true");
    for (const BackupFileSystem& fs : r.fileSystems) {
        xml.writeEmptyElement("file_system");
        xml.writeAttribute("position", QString::number(fs.position));
        xml.writeAttribute("kind", fs.kind);
        xml.writeAttribute("readable", fs.readable ? "true" : "false");
    }
    // Images are passed over here and written by the second loop, after the backup element has
    // been closed.
    for (const BackupMember& m : r.members) {
        if (m.role == BackupMember::Role::Image)
            continue;
        xml.writeEmptyElement(m.role == BackupMember::Role::Settings ? "settings" : "kept");
        xml.writeAttribute("member", m.member);
        xml.writeAttribute("media_num", QString::number(m.position));
        writeMemberAttributes(xml, m);
    }
    xml.writeEndElement();

    for (const BackupMember& m : r.members) {
        if (m.role != BackupMember::Role::Image)
            continue;
        xml.writeEmptyElement("file");
        xml.writeAttribute("name", m.member);
        xml.writeAttribute("type", m.type);
        xml.writeAttribute("media_num", QString::number(m.position));
        if (!m.format.isEmpty())
            xml.writeAttribute("format", m.format);
        // The key and value are of use only as a pair, so neither is written without the other.
        if (!m.invariantKey.isEmpty() && !m.invariantValue.isEmpty()) {
            xml.writeAttribute("invariant_filename_key", m.invariantKey);
            xml.writeAttribute("invariant_filename_value", m.invariantValue);
        }
        writeMemberAttributes(xml, m);
    }
    xml.writeEndElement();
    xml.writeEndDocument();
    return out;
}

// Both bounds are inclusive. A missing attribute reads as an empty string, which is no number, so
// it fails like a malformed one. `out` is changed only on success.
bool readNumber(const QDomElement& e, const QString& name, int64_t low, int64_t high, int64_t& out) {
    bool ok = false;
    const qlonglong value = e.attribute(name).toLongLong(&ok, 10);
    if (!ok || value < low || value > high)
        return false;
    out = value;
    return true;
}

// One member element of the record; false when an attribute is missing or out of range.
// `recordedSize` gets the size the record gives (the bytes are read later, once checked).
bool readMember(const QDomElement& e, BackupMember::Role role, BackupMember& m, int64_t& recordedSize) {
    m.role = role;
    m.member = e.attribute(role == BackupMember::Role::Image ? "name" : "member");
    int64_t position = 0, typeCode = 0, size = 0, listed = 0;
    // The upper bounds of position, type code and listed keep the casts to int32_t below free of
    // loss.
    if (m.member.isEmpty() || !readNumber(e, "media_num", 0, INT32_MAX, position) ||
        !readNumber(e, "type_code", 0, 255, typeCode) || !readNumber(e, "listed", 0, INT32_MAX, listed) ||
        !readNumber(e, "size", 0, static_cast<int64_t>(ZipArchive::kMaxMemberSize), size))
        return false;
    bool ok = false;
    m.crc32 = e.attribute("crc32").toUInt(&ok, 16);
    // toUInt alone would also take a shorter number such as 1a2b; the writer always gives eight
    // digits.
    if (!ok || e.attribute("crc32").size() != 8)
        return false;
    const QByteArray hex = e.attribute("stored_name").toLatin1();
    const QByteArray name = QByteArray::fromHex(hex);
    // fromHex skips characters that are not hexadecimal digits instead of failing, so the result
    // is encoded again and compared: 41zz decodes to the byte 41, whose text is not 41zz, and is
    // refused. Upper-case digits are accepted.
    if (name.toHex() != hex.toLower())
        return false;
    m.storedName = name.toStdString();
    m.position = static_cast<int32_t>(position);
    m.typeCode = static_cast<int32_t>(typeCode);
    m.listed = static_cast<int32_t>(listed);
    recordedSize = size;
    // A missing sha256 is let through with an empty digest, as records before version 2 have none;
    // readBackupFile refuses it for a hashed record. One that is present must be exactly 32 bytes
    // of clean hexadecimal.
    m.sha256 = QByteArray::fromHex(e.attribute("sha256").toLatin1());
    if (e.hasAttribute("sha256") &&
        (m.sha256.size() != 32 || m.sha256.toHex() != e.attribute("sha256").toLatin1().toLower()))
        return false;
    m.type = e.attribute("type");
    m.format = e.attribute("format");
    m.invariantKey = e.attribute("invariant_filename_key");
    m.invariantValue = e.attribute("invariant_filename_value");
    return true;
}

} // namespace

// Returns the 32 raw bytes; for the record's digest member both the writer and the reader turn
// them into hexadecimal.
QByteArray backupSha256(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// Does in one call what the streaming code does piece by piece, with the same result. Empty input
// gives 0. zlib takes the length as an unsigned int.
uint32_t backupCrc32(const QByteArray& bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.constData()), static_cast<uInt>(bytes.size()));
    return static_cast<uint32_t>(crc);
}

// One short word for the unit, used in the bundle id: the device id wins over the MAC, so a unit
// with both is id42 and the MAC is not shown. With neither it is "unknown".
QString BackupRecord::unitName() const {
    if (deviceId != 0)
        return QString("id%1").arg(deviceId);
    if (!mac.isEmpty())
        return "mac" + QString::fromLatin1(mac.toHex());
    return "unknown";
}

// Unlike unitName, this gives each identity that is known, and the system type in every case:
// "unit device id 42, system type 7/1" for a unit without a MAC.
QString BackupRecord::unitText() const {
    QStringList parts;
    if (deviceId != 0)
        parts << QString("device id %1").arg(deviceId);
    if (!mac.isEmpty())
        parts << "MAC " + QString::fromLatin1(mac.toHex(':'));
    parts << QString("system type %1/%2").arg(systemType.type).arg(systemType.subtype);
    return "unit " + parts.join(", ");
}

// Returns copies in the record's own order, which after readBackupFile is the order in which the
// files were listed.
QList<BackupMember> BackupRecord::membersAt(int32_t position) const {
    QList<BackupMember> out;
    for (const BackupMember& m : members)
        if (m.position == position)
            out << m;
    return out;
}

bool writeBackupFile(const QString& path, BackupRecord record, QString* error, station::TakenName taken,
                     QString* writtenPath) {
    // The contents are read from this copy of the list, because writeStreamedBackupFile gives each
    // member of `record` a new byte source in the backup file. `record` itself came by value, so
    // the caller's record stays as it was.
    const QList<BackupMember> given = record.members;
    return writeStreamedBackupFile(
        path, record,
        [&given](int index, const BackupChunkWriter& write, QString* why) {
            return streamSource(given[index].bytes, write, why);
        },
        error, taken, writtenPath);
}

bool writeStreamedBackupFile(const QString& path, BackupRecord& record, const BackupContents& contents,
                             QString* error, station::TakenName taken, QString* writtenPath,
                             const std::function<void()>& beforeRecord,
                             const std::function<QString()>& pathWhenWritten) {
    // An early answer that spares writing a whole backup for nothing. A file can still appear at
    // the path meanwhile, so makeNewFile's result is checked for the same case below.
    if (taken == station::TakenName::Refuse && QFileInfo::exists(path)) {
        *error = QObject::tr("%1 already exists; a backup never replaces a file").arg(path);
        return false;
    }
    // Seeded in lower case, the form in which memberName looks names up and adds them, so that no
    // member can take the place of the manifest or its digest.
    QSet<QString> memberNames{kManifestName.toLower(), kRecordHashName.toLower()};
    for (int i = 0; i < record.members.size(); ++i) {
        BackupMember& m = record.members[i];
        m.member = memberName(m, i, memberNames);
    }
    // The name is claimed only once the file is whole, and never over another file. The members go
    // first, as they are read; the record, which gives their sizes and digests, last.
    const station::NewFile made = station::makeNewFile(
        path, taken,
        [&record, &contents, &beforeRecord](const QString& part, QString* why) {
            zipFile zip = zipOpen64(QFile::encodeName(part).constData(), APPEND_STATUS_CREATE);
            if (!zip) {
                *why = QObject::tr("Unable to create %1").arg(part);
                return false;
            }
            bool ok = true;
            // Stops at the first member that fails; `why` then holds that member's reason, and
            // neither beforeRecord nor the manifest is reached.
            for (int i = 0; ok && i < record.members.size(); ++i)
                ok = addStreamedMember(
                    zip, part, record.members[i], record.created,
                    [&](const BackupChunkWriter& write, QString* failed) {
                        return contents(i, write, failed);
                    },
                    why);
            // Runs when the members are in the archive but the manifest is not yet built, so what
            // it changes in `record` still gets into the manifest.
            if (ok && beforeRecord)
                beforeRecord();
            if (ok) {
                // Kept in one variable so that the digest covers exactly the bytes written; the
                // reader hashes the member's bytes, not the parsed XML.
                const QByteArray manifest = manifestOf(record);
                ok = addMember(zip, kManifestName, manifest, record.created, why) &&
                     addMember(zip, kRecordHashName, backupSha256(manifest).toHex(), record.created, why);
            }
            // Called after a failure too, since it releases the archive's handle. Its own error is
            // reported only when nothing went wrong earlier, so the first reason is not
            // overwritten.
            if (zipClose(zip, nullptr) != ZIP_OK && ok) {
                ok = false;
                *why = QObject::tr("Unable to finish %1").arg(part);
            }
            return ok;
        },
        pathWhenWritten);
    if (!made.ok) {
        *error = made.taken ? QObject::tr("%1 already exists; a backup never replaces a file").arg(path)
                            : made.error;
        return false;
    }
    // The members are read from the file under its final name.
    for (BackupMember& m : record.members)
        m.bytes = ByteSource::member(made.path, m.member, static_cast<uint64_t>(m.bytes.size()), m.crc32,
                                     QObject::tr("The backup's member %1 is damaged").arg(m.member));
    if (writtenPath)
        *writtenPath = made.path;
    return true;
}

bool readBackupFile(const QString& path, BackupRecord& record, QString* error, bool* isBackup) {
    // The caller's record is emptied at once and filled only at the very end, from `r`, so a
    // failed read never leaves half a record behind.
    record = BackupRecord();
    if (isBackup)
        *isBackup = false;
    ZipArchive archive;
    if (!archive.open(path)) {
        *error = QObject::tr("%1 is not a readable firmware file").arg(path);
        return false;
    }
    const QByteArray data = archive.readFile(kManifestName, ZipArchive::kMaxManifestSize);
    QDomDocument doc;
    if (data.isEmpty() || !manifest::parse(data, doc)) {
        *error = QObject::tr("%1 has no readable manifest").arg(path);
        return false;
    }
    const QDomElement root = doc.firstChildElement("firmware");
    const QDomElement backup = root.firstChildElement("backup");
    if (backup.isNull()) {
        *error = QObject::tr("%1 is not a backup").arg(path);
        return false;
    }
    // Set as soon as a backup element is found, before the checks that follow: a false return with
    // isBackup true means a backup that cannot be used, and with isBackup false a file that was
    // not recognised as one.
    if (isBackup)
        *isBackup = true;
    const QString damaged = QObject::tr("The backup %1 is damaged: %2");
    BackupRecord r;
    int64_t number = 0;
    if (!readNumber(backup, "version", 1, INT32_MAX, number)) {
        *error = damaged.arg(path, QObject::tr("its record has no version"));
        return false;
    }
    // Refused before anything else in the record is read, as a later version may give it another
    // meaning.
    if (number > kRecordVersion) {
        *error = QObject::tr("The backup %1 is of a newer record version (%2) than this tool reads (%3)")
                     .arg(path)
                     .arg(number)
                     .arg(kRecordVersion);
        return false;
    }
    r.hashed = number >= kFirstHashedVersion;
    // The record says what goes where on the unit: one changed digit in it would write a file in
    // another's place, and a member's CRC-32 cannot see that.
    if (r.hashed) {
        // The digest is taken over the manifest's bytes as stored, so even a changed space counts.
        // Trimming and lower-casing allow for a line end or upper-case digits in the digest member
        // only.
        const QByteArray recorded = archive.readFile(kRecordHashName, 256).trimmed();
        if (recorded.isEmpty() || recorded.toLower() != backupSha256(data).toHex()) {
            *error = damaged.arg(path, QObject::tr("its record does not match its SHA-256 (edited, or not "
                                                   "written by this tool)"));
            return false;
        }
    }
    r.partial = backup.attribute("partial") == QLatin1String("true");
    if (!readNumber(backup, "system_type", 0, INT32_MAX, number)) {
        *error = damaged.arg(path, QObject::tr("its record names no system type"));
        return false;
    }
    r.systemType.type = static_cast<int32_t>(number);
    if (!readNumber(backup, "subtype", 0, INT32_MAX, number)) {
        *error = damaged.arg(path, QObject::tr("its record names no subtype"));
        return false;
    }
    r.systemType.subtype = static_cast<int32_t>(number);
    // The attribute may be absent, as the writer leaves it out for an unknown id, but when present
    // it must be from 1 to the largest 32-bit number.
    if (backup.hasAttribute("device_id")) {
        if (!readNumber(backup, "device_id", 1, UINT32_MAX, number)) {
            *error = damaged.arg(path, QObject::tr("its device id is not a number"));
            return false;
        }
        r.deviceId = static_cast<uint32_t>(number);
    }
    r.mac = QByteArray::fromHex(backup.attribute("mac").toLatin1());
    r.created = QDateTime::fromString(backup.attribute("created"), Qt::ISODate);
    // manifestOf writes the same number in both places, so a difference means that one of them was
    // changed.
    if (manifest::childText(root.firstChildElement("device_constraints"), "device_type").toUInt() !=
        static_cast<uint32_t>(r.systemType.type)) {
        *error = damaged.arg(path, QObject::tr("its record and its device type disagree"));
        return false;
    }
    for (QDomElement e = backup.firstChildElement("file_system"); !e.isNull();
         e = e.nextSiblingElement("file_system")) {
        BackupFileSystem fs;
        if (!readNumber(e, "position", 0, INT32_MAX, number)) {
            *error = damaged.arg(path, QObject::tr("a file system has no position"));
            return false;
        }
        fs.position = static_cast<int32_t>(number);
        fs.kind = e.attribute("kind");
        fs.readable = e.attribute("readable") == QLatin1String("true");
        // A file system left out makes the backup partial, whether or not an older record says so.
        r.partial = r.partial || !fs.readable;
        r.fileSystems << fs;
    }
    // Collects the elements of all three roles first, so that one loop applies the same checks to
    // each. Other children of the backup element, such as file_system, are passed over.
    QList<QPair<QDomElement, BackupMember::Role>> elements;
    for (QDomElement e = backup.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        if (e.tagName() == "settings")
            elements.append({e, BackupMember::Role::Settings});
        else if (e.tagName() == "kept")
            elements.append({e, BackupMember::Role::Kept});
    }
    const QDomNodeList files = root.elementsByTagName("file");
    for (int i = 0; i < files.size(); ++i)
        elements.append({files.at(i).toElement(), BackupMember::Role::Image});
    // Every file of the unit has a member of its own: the record is checked whole, from the archive's
    // directory, before a byte is inflated, so a record naming one large member many times costs
    // nothing, and what is read stays within the budget of an upgrade's images.
    QSet<QByteArray> names;
    // Runs parallel to r.members, index for index, until the read-through below; sorting the
    // members before that would pair them with the wrong sizes.
    QList<int64_t> sizes;
    uint64_t declared = 0;
    int settingsElements = 0;
    for (const auto& [element, role] : elements) {
        BackupMember m;
        int64_t size = 0;
        // readMember tolerates a missing SHA-256, so the demand for one in a hashed record is made
        // here.
        if (!readMember(element, role, m, size) || (r.hashed && m.sha256.isEmpty())) {
            *error = damaged.arg(path, QObject::tr("a file's record is incomplete"));
            return false;
        }
        QByteArray key = m.member.toUtf8();
        // Folds ASCII letters only, leaving other bytes alone: FW.bin and fw.bin count as the same
        // member. The writer's own folding covers these letters too, so the names it gives out
        // pass.
        for (char& c : key)
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (names.contains(key)) {
            *error = damaged.arg(path, QObject::tr("two files' records name the member %1").arg(m.member));
            return false;
        }
        names.insert(key);
        settingsElements += role == BackupMember::Role::Settings ? 1 : 0;
        if (settingsElements > 1) {
            *error = damaged.arg(path, QObject::tr("its record names two settings files"));
            return false;
        }
        // An empty member reads as nothing: its presence is checked on its own.
        if (archive.declaredSize(m.member) != size) {
            *error =
                damaged.arg(path, QObject::tr("%1 is missing or does not match its CRC-32").arg(m.member));
            return false;
        }
        declared += static_cast<uint64_t>(size);
        // Tested after each member and not once at the end, so a record with too much in it is
        // refused at the first one over the limit. A total equal to the limit still passes.
        if (declared > kMaxBundleImagesBytes) {
            *error = damaged.arg(path, QObject::tr("its files add up to more than the %1 bytes a restore may "
                                                   "hold")
                                           .arg(kMaxBundleImagesBytes));
            return false;
        }
        r.members << m;
        sizes << size;
    }
    for (int i = 0; i < r.members.size(); ++i) {
        BackupMember& m = r.members[i];
        const QString missing =
            damaged.arg(path, QObject::tr("%1 is missing or does not match its CRC-32").arg(m.member));
        // Replaces the byte source with one that reads from this archive; `missing` is the text it
        // is given for its errors.
        m.bytes = archive.source(m.member, missing);
        // Read through once: the record's digests are checked before anything is restored from it.
        uLong crc = crc32(0L, Z_NULL, 0);
        QCryptographicHash sha(QCryptographicHash::Sha256);
        QString why;
        // The callback accepts every chunk, so a false result here means that the source could not
        // be read. Nothing is kept in memory: the chunks only feed the two digests.
        const bool whole = !m.bytes.isNull() && streamSource(
                                                    m.bytes,
                                                    [&](const char* data, size_t size) {
                                                        crc = crc32(crc, reinterpret_cast<const Bytef*>(data),
                                                                    static_cast<uInt>(size));
                                                        sha.addData(QByteArray::fromRawData(
                                                            data, static_cast<int>(size)));
                                                        return true;
                                                    },
                                                    &why);
        // Three things must agree: the read ran to its end, the source's size is the recorded one,
        // and the CRC-32 is the recorded one.
        if (!whole || m.bytes.size() != sizes[i] || static_cast<uint32_t>(crc) != m.crc32) {
            *error = missing;
            return false;
        }
        // For a record before version 2 there is no digest to compare with, and the CRC-32 above
        // is the only check of the contents.
        if (r.hashed && sha.result() != m.sha256) {
            *error = damaged.arg(path, QObject::tr("%1 does not match its SHA-256").arg(m.member));
            return false;
        }
    }
    // Restoring puts files back by their place: each must name a file system of the record.
    for (const BackupMember& m : r.members) {
        // A position that is listed but was marked unreadable does not count, as no file could
        // have been read from it.
        const bool known =
            std::any_of(r.fileSystems.begin(), r.fileSystems.end(),
                        [&](const BackupFileSystem& fs) { return fs.position == m.position && fs.readable; });
        if (!known) {
            *error = damaged.arg(path, QObject::tr("%1 names no readable file system").arg(m.member));
            return false;
        }
    }
    // The files are restored in the order they were listed.
    std::stable_sort(r.members.begin(), r.members.end(), [](const BackupMember& a, const BackupMember& b) {
        // Position first, then listing order: (1,4), (0,9), (1,2) become (0,9), (1,2), (1,4).
        // Members equal in both keep the order of the record, because the sort is stable.
        return a.position != b.position ? a.position < b.position : a.listed < b.listed;
    });
    record = r;
    return true;
}
