#include "bundle/ziparchive.h"

#include "log/log.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdint>

#include <unzip.h>

namespace {

constexpr size_t kReadChunkSize = 4096;
// Deflate cannot expand by more than about 1032:1; a member claiming more is not real data.
constexpr uint64_t kMaxDeflateRatio = 1032;
constexpr uint64_t kRatioSlack = 1024;
constexpr uLong kMethodStored = 0;
// Up to this many times its compressed size, a member's declared size is reserved before inflating,
// so the buffer is not copied as it grows. Real images compress far less; a member claiming more
// (deflate allows about 1032:1) grows with its data, so a small member cannot commit much memory.
constexpr uint64_t kReserveRatio = 32;
constexpr uint64_t kReserveSlack = uint64_t(1) << 20;

} // namespace

ZipArchive::~ZipArchive() {
    close();
}

bool ZipArchive::open(const QString& path) {
    close();
    const QByteArray encoded = QFile::encodeName(path);
    m_handle = unzOpen64(encoded.constData());
    m_path = m_handle ? path : QString();
    m_archiveSize = m_handle ? static_cast<uint64_t>(QFileInfo(path).size()) : 0;
    return m_handle != nullptr;
}

void ZipArchive::close() {
    if (m_handle)
        unzClose(static_cast<unzFile>(m_handle));
    m_handle = nullptr;
}

int64_t ZipArchive::declaredSize(const QString& name) {
    const QByteArray utf8 = name.toUtf8();
    unzFile zip = static_cast<unzFile>(m_handle);
    unz_file_info64 info{};
    if (!zip || unzLocateFile(zip, utf8.constData(), kCaseInsensitive) != UNZ_OK ||
        unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return -1;
    return static_cast<int64_t>(std::min<uint64_t>(info.uncompressed_size, INT64_MAX));
}

QStringList ZipArchive::memberNames() {
    QStringList names;
    unzFile zip = static_cast<unzFile>(m_handle);
    if (!zip)
        return names;
    for (int at = unzGoToFirstFile(zip); at == UNZ_OK; at = unzGoToNextFile(zip)) {
        char name[1024];
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK)
            break;
        names << QString::fromUtf8(name,
                                   static_cast<int>(std::min<uLong>(info.size_filename, sizeof name - 1)));
    }
    return names;
}

bool ZipArchive::locatePlausible(const QString& name, uint64_t maxSize, void* infoOut) {
    const QByteArray utf8 = name.toUtf8();
    unzFile zip = static_cast<unzFile>(m_handle);
    if (!zip || unzLocateFile(zip, utf8.constData(), kCaseInsensitive) != UNZ_OK) {
        logMessage(LOG_WARNING, "Unable to locate file: %s", utf8.constData());
        return false;
    }

    unz_file_info64& info = *static_cast<unz_file_info64*>(infoOut);
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
        logMessage(LOG_WARNING, "Unable to open file: %s", utf8.constData());
        return false;
    }
    // The declared size decides how much memory we commit to, so it must be believable: not over
    // the cap, not more than the archive could hold, not beyond what its compressed data expands to.
    const uint64_t ratio = info.compression_method == kMethodStored ? 1 : kMaxDeflateRatio;
    const bool implausible = info.uncompressed_size > std::min(maxSize, kMaxMemberSize) ||
                             info.compressed_size > m_archiveSize ||
                             info.uncompressed_size > info.compressed_size * ratio + kRatioSlack;
    if (implausible) {
        logMessage(LOG_WARNING, "Refusing oversized file: %s (%llu bytes)", utf8.constData(),
                   static_cast<unsigned long long>(info.uncompressed_size));
        return false;
    }
    return true;
}

ByteSource ZipArchive::source(const QString& name, const QString& damage, uint64_t maxSize) {
    unz_file_info64 info{};
    if (!locatePlausible(name, maxSize, &info))
        return ByteSource();
    if (unzOpenCurrentFile(static_cast<unzFile>(m_handle)) != UNZ_OK) {
        logMessage(LOG_WARNING, "Unable to open file: %s", name.toUtf8().constData());
        return ByteSource();
    }
    unzCloseCurrentFile(static_cast<unzFile>(m_handle));
    return ByteSource::member(m_path, name, info.uncompressed_size, static_cast<uint32_t>(info.crc), damage);
}

QByteArray ZipArchive::readFile(const QString& name, uint64_t maxSize) {
    const QByteArray utf8 = name.toUtf8();
    unzFile zip = static_cast<unzFile>(m_handle);
    unz_file_info64 info{};
    if (!locatePlausible(name, maxSize, &info))
        return QByteArray();

    if (unzOpenCurrentFile(zip) != UNZ_OK) {
        logMessage(LOG_WARNING, "Unable to open file: %s", utf8.constData());
        return QByteArray();
    }
    // The declared size is only a claim: reserving all of it for a member that compresses
    // implausibly well would let a small member commit as much memory as it likes. Within
    // kReserveRatio (and the size cap checked above) it is reserved whole.
    QByteArray data;
    const uint64_t trusted = info.compressed_size * kReserveRatio + kReserveSlack;
    data.reserve(static_cast<int>(std::min<uint64_t>(info.uncompressed_size, trusted)));
    char buffer[kReadChunkSize];
    int got = 0;
    while ((got = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0) {
        if (static_cast<uint64_t>(data.size()) + static_cast<uint64_t>(got) > info.uncompressed_size) {
            got = -1; // more than declared: the size check below refuses it
            break;
        }
        data.append(buffer, got);
    }
    const int closed = unzCloseCurrentFile(zip);
    // A member that ends early, fails to inflate or fails its CRC would otherwise reach a device
    // as a truncated or corrupted image.
    if (got < 0 || closed != UNZ_OK || static_cast<uint64_t>(data.size()) != info.uncompressed_size) {
        logMessage(LOG_WARNING, "Unable to read file: %s", utf8.constData());
        return QByteArray();
    }
    // A member of 0 bytes is an empty image, not a missing one: keep the two apart (null = failure).
    if (data.isNull())
        return QByteArray("", 0);
    return data;
}
