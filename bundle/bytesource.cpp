/*
 * Streams an image's bytes either from memory or from a zip member, through one interface. A
 * ByteSource is only a shared pointer to constant Data; open() picks the stream buffer for it and
 * wraps that in a SourceStream, which owns the buffer. The member buffer opens the archive at the
 * first read, counts what it inflates and throws ByteSourceError at damage. check(), sha256Hex()
 * and readAll() run such a stream to its end and turn that exception into false, an empty string
 * or a null array.
 */
#include "bundle/bytesource.h"

#include "bundle/bytestreambuf.h"
#include "bundle/ziparchive.h"
#include "log/log.h"

#include <QCryptographicHash>
#include <QFile>

#include <unzip.h>

#include <algorithm>
#include <cstring>
#include <streambuf>
#include <vector>

// Constant once a source holds it, and shared by the source's copies and member streams, so a
// stream may outlive the ByteSource that opened it.
struct ByteSource::Data {
    QByteArray bytes; // in memory, or...
    bool isMember = false;
    QString archivePath; // ... this archive's member
    QString name;
    uint64_t size = 0;
    uint32_t crc = 0;
    QString damage;
};

namespace {

// The bytes a MemoryBuf reads, held first so they are there before the buffer points into them.
struct HeldBytes {
    QByteArray bytes; // shared, never copied
};

// Bytes in memory, read where they lie, and kept while the stream lives.
class MemoryBuf : private HeldBytes, public ByteStreamBuf {
public:
    // `bytes` is the base's own copy, not the argument, and constData() does not detach it, so the
    // buffer points into the shared block.
    explicit MemoryBuf(const QByteArray& held)
        : HeldBytes{held}, ByteStreamBuf(bytes.constData(), static_cast<std::size_t>(bytes.size())) {}
};

// A zip member inflated a chunk at a time. Its own handle on the archive, so any number of streams
// (and the bundle that made them) read independently.
class MemberBuf : public std::streambuf {
public:
    MemberBuf(std::shared_ptr<const ByteSource::Data> data) : m_data(std::move(data)) {}
    ~MemberBuf() override { closeArchive(); }

protected:
    // Runs when the get area is used up: opens the member if needed, inflates one chunk and
    // exposes it without consuming a byte.
    int_type underflow() override {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        // The end is decided by count. With size 0 the count is met from the start, so
        // m_emptyChecked must also be set, or an empty member would end without being checked.
        if (m_delivered >= m_data->size && (m_data->size != 0 || m_emptyChecked))
            return traits_type::eof();
        // Opening waits until here, so a stream that is only created or measured never touches the
        // archive.
        if (!m_zip)
            openMember();
        if (m_data->size == 0) {
            // An empty member has no last chunk to hold back: it is checked when first read.
            char extra = 0;
            if (unzReadCurrentFile(m_zip, &extra, 1) != 0)
                fail("runs past its declared size", 0);
            // minizip reports a CRC-32 mismatch from this close, once all the data has been read.
            // The flag is cleared before fail(), so closeArchive() does not close the member a
            // second time.
            const int closed = unzCloseCurrentFile(m_zip);
            m_memberOpen = false;
            if (closed != UNZ_OK)
                fail("fails its CRC-32", 0);
            m_emptyChecked = true;
            return traits_type::eof();
        }
        m_buffer.resize(ByteSource::kChunkBytes);
        // A member of 100000 bytes arrives as 65536 and then 34464; the second chunk brings the
        // total to the declared size and takes the final checks below.
        const int got = unzReadCurrentFile(m_zip, m_buffer.data(), static_cast<unsigned>(m_buffer.size()));
        if (got <= 0 || m_delivered + static_cast<uint64_t>(got) > m_data->size)
            fail(got < 0    ? "does not inflate"
                 : got == 0 ? "ends early"
                            : "runs past its declared size",
                 m_delivered);
        // The member's last bytes go out only once its CRC-32 holds: what has been handed out before
        // is then the whole member as the archive declares it.
        if (m_delivered + static_cast<uint64_t>(got) == m_data->size) {
            // One more byte is asked for: 0 means the data really stops here, anything else is
            // excess data or an inflate error.
            char extra = 0;
            if (unzReadCurrentFile(m_zip, &extra, 1) != 0)
                fail("runs past its declared size", m_data->size);
            const int closed = unzCloseCurrentFile(m_zip);
            m_memberOpen = false;
            if (closed != UNZ_OK)
                fail("fails its CRC-32", m_data->size);
        }
        // Counted and exposed only after the checks, so a chunk that fails them is never seen by
        // the reader.
        m_delivered += static_cast<uint64_t>(got);
        setg(m_buffer.data(), m_buffer.data(), m_buffer.data() + got);
        // to_int_type keeps a 0xFF byte distinct from eof.
        return traits_type::to_int_type(*gptr());
    }

    // Inflation only runs forward, so just three targets work: the current position, the start and
    // the end.
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in))
            return pos_type(off_type(-1));
        // The reader's position is what was inflated less what is still unread: 65536 inflated
        // with 65000 unread is position 536.
        const off_type here = static_cast<off_type>(m_delivered) - (egptr() - gptr());
        const off_type size = static_cast<off_type>(m_data->size);
        const off_type target = offset + (dir == std::ios_base::beg   ? 0
                                          : dir == std::ios_base::cur ? here
                                                                      : size);
        // tellg() arrives here as offset 0 from the current position, and must keep the buffered
        // bytes.
        if (target == here)
            return pos_type(here);
        if (target == 0) {
            // From the start again: the member is inflated afresh.
            closeArchive();
            m_delivered = 0;
            setg(nullptr, nullptr, nullptr);
            return pos_type(0);
        }
        if (target == size) {
            // Only measured there, never read: nothing is inflated.
            closeArchive();
            // A full count makes the next read report the end, and makes the position come out as
            // the size.
            m_delivered = m_data->size;
            setg(nullptr, nullptr, nullptr);
            return pos_type(size);
        }
        // The istream turns this into failbit, which is outside the exception mask, so a refused
        // seek does not throw.
        return pos_type(off_type(-1));
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }

private:
    // `at`: the bytes inflated when the damage showed.
    [[noreturn]] void fail(const char* what, uint64_t at) {
        // The log gets the technical cause; the exception carries only the operator's text.
        logMessage(LOG_WARNING, "Unable to read file: %s (%s, at byte %llu of %llu)",
                   m_data->name.toUtf8().constData(), what, static_cast<unsigned long long>(at),
                   static_cast<unsigned long long>(m_data->size));
        closeArchive();
        setg(nullptr, nullptr, nullptr);
        throw ByteSourceError(m_data->damage.toLocal8Bit().toStdString());
    }

    // Finds the member again by name and compares it with the declared size and CRC-32 before any
    // byte is inflated. Each failure goes through fail(), which also closes a half-opened archive.
    void openMember() {
        const QByteArray encoded = QFile::encodeName(m_data->archivePath);
        m_zip = unzOpen64(encoded.constData());
        if (!m_zip)
            fail("the archive does not open", 0);
        unz_file_info64 info{};
        const QByteArray utf8 = m_data->name.toUtf8();
        if (unzLocateFile(m_zip, utf8.constData(), ZipArchive::kCaseInsensitive) != UNZ_OK ||
            unzGetCurrentFileInfo64(m_zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            fail("is gone from the archive", 0);
        // The archive read when the source was made, not another one written there since.
        if (info.uncompressed_size != m_data->size || info.crc != m_data->crc)
            fail("is not the member the archive declared", 0);
        if (unzOpenCurrentFile(m_zip) != UNZ_OK)
            fail("does not open", 0);
        m_memberOpen = true;
    }

    // May be called repeatedly and before anything was opened; the cleared handle makes the next
    // read open the archive again.
    void closeArchive() {
        if (m_zip) {
            if (m_memberOpen)
                unzCloseCurrentFile(m_zip);
            unzClose(m_zip);
        }
        m_zip = nullptr;
        m_memberOpen = false;
    }

    std::shared_ptr<const ByteSource::Data> m_data;
    unzFile m_zip = nullptr;
    // False while m_zip is still open once the last chunk has been checked.
    bool m_memberOpen = false;
    uint64_t m_delivered = 0; // bytes inflated so far (handed out or in the buffer)
    bool m_emptyChecked = false;
    std::vector<char> m_buffer;
};

class SourceStream : public std::istream {
public:
    explicit SourceStream(std::unique_ptr<std::streambuf> buf)
        : std::istream(nullptr), m_buf(std::move(buf)) {
        // The base is built before m_buf, so it starts with no buffer and badbit set. rdbuf()
        // attaches the buffer and clears that state; it has to come before exceptions(), which
        // would throw at once if badbit were still set.
        rdbuf(m_buf.get());
        // Damage must stop the reader, not read as a short stream.
        exceptions(std::ios::badbit);
    }

private:
    std::unique_ptr<std::streambuf> m_buf;
};

} // namespace

ByteSource::ByteSource(const QByteArray& bytes) {
    if (bytes.isNull())
        return;
    auto data = std::make_shared<Data>();
    data->bytes = bytes;
    data->size = static_cast<uint64_t>(bytes.size());
    m_data = std::move(data);
}

// Opens nothing: the size and CRC-32 are taken as given and compared with the archive when a
// stream first reads.
ByteSource ByteSource::member(const QString& archivePath, const QString& name, uint64_t size, uint32_t crc,
                              const QString& damage) {
    auto data = std::make_shared<Data>();
    data->isMember = true;
    data->archivePath = archivePath;
    data->name = name;
    data->size = size;
    data->crc = crc;
    data->damage = damage;
    ByteSource source;
    source.m_data = std::move(data);
    return source;
}

qint64 ByteSource::size() const {
    return m_data ? static_cast<qint64>(m_data->size) : 0;
}

// A null source still gives a stream, one that ends at once, so callers need not test for null.
std::unique_ptr<std::istream> ByteSource::open() const {
    if (!m_data)
        return std::make_unique<SourceStream>(std::make_unique<MemoryBuf>(QByteArray()));
    if (!m_data->isMember)
        return std::make_unique<SourceStream>(std::make_unique<MemoryBuf>(m_data->bytes));
    return std::make_unique<SourceStream>(std::make_unique<MemberBuf>(m_data));
}

// A null source fails without touching `why`; bytes in memory pass unread, having nothing to be
// checked against.
bool ByteSource::check(QString* why) const {
    if (!m_data)
        return false;
    if (!m_data->isMember)
        return true;
    try {
        const std::unique_ptr<std::istream> stream = open();
        std::vector<char> chunk(kChunkBytes);
        // A short read ends the loop: 131072 bytes take two full reads and a third that gets
        // nothing. Damage leaves through the exception instead.
        while (stream->read(chunk.data(), static_cast<std::streamsize>(chunk.size())))
            ;
        return true;
    } catch (const ByteSourceError& e) {
        if (why)
            *why = QString::fromLocal8Bit(e.what());
        return false;
    }
}

QString ByteSource::sha256Hex() const {
    if (!m_data)
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!m_data->isMember) {
        hash.addData(m_data->bytes);
        return QString::fromLatin1(hash.result().toHex());
    }
    try {
        const std::unique_ptr<std::istream> stream = open();
        std::vector<char> chunk(kChunkBytes);
        for (;;) {
            stream->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            // Taken before the state is tested, since the read that hits the end can still have
            // delivered a last, partial chunk.
            const std::streamsize got = stream->gcount();
            if (got > 0)
                hash.addData(QByteArray::fromRawData(chunk.data(), static_cast<int>(got)));
            if (!*stream)
                break;
        }
    } catch (const ByteSourceError&) {
        // The hash of the bytes before the damage is dropped, so it cannot pass for the image's.
        return QString();
    }
    return QString::fromLatin1(hash.result().toHex());
}

QByteArray ByteSource::readAll() const {
    if (!m_data)
        return QByteArray();
    if (!m_data->isMember)
        return m_data->bytes;
    QByteArray all;
    // The declared size is only a claim, so what is reserved on its word is capped.
    all.reserve(static_cast<int>(std::min<uint64_t>(m_data->size, ZipArchive::kMaxMemberSize)));
    try {
        const std::unique_ptr<std::istream> stream = open();
        std::vector<char> chunk(kChunkBytes);
        while (true) {
            stream->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            all.append(chunk.data(), static_cast<int>(stream->gcount()));
            if (!*stream)
                break;
        }
    } catch (const ByteSourceError&) {
        return QByteArray();
    }
    // Null stands for failure, so an empty member that read whole must come back empty but not
    // null.
    if (all.isNull())
        return QByteArray("", 0);
    return all;
}

bool operator==(const ByteSource& source, const QByteArray& bytes) {
    // Null and empty differ here, and a size mismatch is settled without inflating anything.
    if (source.isNull() != bytes.isNull() || source.size() != bytes.size())
        return false;
    return source.readAll() == bytes;
}
