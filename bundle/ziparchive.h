#pragma once
// The read side of a .fw archive, shared by both bundle kinds: minizip's unzip interface with
// the checks that outside input needs (sizes, CRC, short members).

#include "bundle/bytesource.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

class ZipArchive {
public:
    // Members declaring more than this are refused outright.
    static constexpr uint64_t kMaxMemberSize = uint64_t(1) << 30;
    // Manifests are a few kilobytes; a bigger one would only make the XML parser exhaust memory.
    static constexpr uint64_t kMaxManifestSize = uint64_t(16) << 20;
    // minizip's name comparison that ignores ASCII case.
    static constexpr int kCaseInsensitive = 2;

    ZipArchive() = default;
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Opens the archive at `path` (file-system encoding); false when it is not a readable zip.
    bool open(const QString& path);
    void close();
    bool isOpen() const { return m_handle != nullptr; }

    // Looks the member up case-insensitively and returns its bytes. Logs and returns a null
    // QByteArray when it is missing ("Unable to locate file: %s"), cannot be opened ("Unable to
    // open file: %s"), declares an implausible size ("Refusing oversized file: %s (%llu bytes)"), or
    // its data is damaged, short or fails the CRC ("Unable to read file: %s"). An empty member
    // also gives a null QByteArray. `maxSize` lowers the size cap.
    QByteArray readFile(const QString& name, uint64_t maxSize = kMaxMemberSize);

    // The member's declared uncompressed size, looked up as readFile does; -1 when it is missing.
    // Reads no data.
    int64_t declaredSize(const QString& name);

    // The member as a stream read a chunk at a time from the archive's file, checked as readFile
    // checks it (sizes now, from the directory; data and CRC-32 while it is read, each failure
    // throwing ByteSourceError with `damage`). A null source, logged as readFile logs it, when the
    // member is missing, does not open or declares an implausible size. Reads no member data.
    ByteSource source(const QString& name, const QString& damage, uint64_t maxSize = kMaxMemberSize);

    // The names of the archive's members, in directory order. Reads no data.
    QStringList memberNames();

private:
    // Looks the member up and checks its declared size; false (logged) when it is not to be read.
    bool locatePlausible(const QString& name, uint64_t maxSize, void* info);

    void* m_handle = nullptr; // unzFile
    QString m_path;
    uint64_t m_archiveSize = 0;
};
