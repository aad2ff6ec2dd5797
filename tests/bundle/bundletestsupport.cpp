/*
 * Converts between strings and byte arrays, moves whole files to and from disk, writes bundles
 * into a test's folder, and locates and alters member records in a raw zip archive. A bundle goes
 * from a writer through write() or withManifest(), whose returned path a reader can open. For
 * altered archives, findEntry() supplies the offsets that patchSizes() writes to, so they must
 * come from the same bytes. Log checks read back the file that LogCapture opened in its own
 * temporary folder.
 */
#include "tests/bundle/bundletestsupport.h"

#include "log/log.h"

#include <QFile>

std::vector<uint8_t> bytesOf(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

QByteArray qbytes(const std::vector<uint8_t>& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

void writeAll(const QString& path, const QByteArray& data) {
    QFile f(path);
    // A failed ASSERT returns only from this helper; the calling test records the failure but
    // carries on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(data), data.size());
}

LogCapture::LogCapture() {
    setLogLevel(LOG_DEBUG);
    openLogFile(m_dir.filePath("test.log").toStdString());
}

QStringList LogCapture::lines() const {
    QStringList out;
    const QString text = QString::fromUtf8(readAll(m_dir.filePath("test.log")));
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
        // Only the first arrow is cut, so a message with its own " -> " stays whole. In "57 ->
        // done" the arrow is at 2 and the message starts at 6.
        const int arrow = line.indexOf(" -> ");
        out.append(arrow < 0 ? line : line.mid(arrow + 4));
    }
    return out;
}

QString BundleTest::write(const devsim::BundleWriter& writer, const QString& name) {
    const QString p = path(name);
    std::string error;
    EXPECT_TRUE(writer.write(p.toStdString(), &error)) << error;
    return p;
}

QString BundleTest::withManifest(const std::string& manifest,
                                 const std::vector<std::pair<std::string, std::string>>& members) {
    devsim::BundleWriter writer;
    writer.setManifest(manifest);
    for (const auto& m : members)
        writer.addMember(m.first, bytesOf(m.second));
    return write(writer);
}

namespace {

// Reads up to four bytes, lowest first: 50 4B 01 02 gives 0x02014b50. The uint8_t cast stops bytes
// from 0x80 up from being sign-extended over the higher ones.
uint32_t le(const QByteArray& b, size_t at, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i)
        v |= uint32_t(uint8_t(b[int(at) + i])) << (8 * i);
    return v;
}

void setLe(QByteArray& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[int(at) + i] = char(v >> (8 * i));
}

} // namespace

ZipEntry findEntry(const QByteArray& zip, const std::string& name) {
    ZipEntry e;
    // The end record closes the archive, so the search runs backwards; the same four bytes could
    // also occur in member data.
    const int eocd = zip.lastIndexOf(QByteArray("PK\x05\x06", 4));
    EXPECT_GE(eocd, 0);
    if (eocd < 0)
        return e;
    size_t pos = le(zip, size_t(eocd) + 16, 4);
    while (pos + 46 <= size_t(zip.size()) && le(zip, pos, 4) == 0x02014b50) {
        const uint32_t nameLen = le(zip, pos + 28, 2);
        const uint32_t extraLen = le(zip, pos + 30, 2);
        const uint32_t commentLen = le(zip, pos + 32, 2);
        if (zip.mid(int(pos) + 46, int(nameLen)) == QByteArray::fromStdString(name)) {
            e.centralOffset = pos;
            e.method = uint16_t(le(zip, pos + 10, 2));
            e.compressedSize = le(zip, pos + 20, 4);
            e.uncompressedSize = le(zip, pos + 24, 4);
            e.localOffset = le(zip, pos + 42, 4);
            // The local header has its own name and extra lengths, which may differ from the
            // central ones. With a header at 0, a five-letter name and no extra field, the data
            // starts at 30 + 5 + 0 = 35.
            e.dataOffset =
                e.localOffset + 30 + le(zip, e.localOffset + 26, 2) + le(zip, e.localOffset + 28, 2);
            return e;
        }
        pos += 46 + nameLen + extraLen + commentLen;
    }
    // A missing member fails the test, but the caller still gets an entry with all fields zero.
    ADD_FAILURE() << "no member " << name;
    return e;
}

void patchSizes(QByteArray& zip, const ZipEntry& entry, uint32_t compressed, uint32_t uncompressed,
                bool local) {
    setLe(zip, entry.centralOffset + 20, compressed);
    setLe(zip, entry.centralOffset + 24, uncompressed);
    if (local) {
        setLe(zip, entry.localOffset + 18, compressed);
        setLe(zip, entry.localOffset + 22, uncompressed);
    }
}
