/*
 * Turns raw bytes into bundle files on disk and runs the bundle readers over them. The scratch
 * path from writeScratchFile goes to exerciseBundle, which reads the images in two ways and aborts
 * when the results differ, so the fuzzer records a finding. storedZip builds a well-formed archive
 * in memory around chosen member bytes, so that input reaches the code behind the zip parsing.
 */
#include "fuzz/bundlefuzz.h"

#include "bundle/bundleimages.h"
#include "bundle/firmwarebundle.h"
#include "bundle/multibundle.h"

#include <QFile>

#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <string>

namespace fuzz {

QString writeScratchFile(const uint8_t* bytes, size_t size) {
    // The process id keeps fuzzers running side by side off each other's file; within one process
    // each input overwrites the last.
    const QString path = QString("/tmp/tolvek-fuzz-%1.fw").arg(::getpid());
    QFile file(path);
    // Without Truncate, a short input would keep the tail of a longer one before it.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(reinterpret_cast<const char*>(bytes), static_cast<qint64>(size));
    return path;
}

void exerciseBundle(const QString& path) {
    std::unique_ptr<GenericBundle> bundle = std::make_unique<Multibundle>();
    if (!bundle->open(path)) {
        bundle = std::make_unique<FirmwareBundle>();
        if (!bundle->open(path))
            return;
    }
    bundle->metaData();
    bundle->bundleCount();
    bundle->changelog();
    for (const SystemType& type : bundle->systemTypes()) {
        const QList<FileDescriptor> files = bundle->files(type);
        declaredImagesSize(*bundle, files);
        const BundleImages images = readBundleImages(*bundle, files);
        // This must come before the loop below, which indexes the images by descriptor position.
        if (images.ok && images.images.size() != files.size())
            abort();
        // Streamed a chunk at a time, an image is what the member reads as whole.
        for (int i = 0; images.ok && i < files.size(); ++i) {
            if (images.images[i].readAll() != bundle->readFile(files[i].name))
                abort();
        }
    }
    bundle->close();
}

namespace {

// Low byte first, as zip requires: 0x04034b50 goes out as 50 4B 03 04.
void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

} // namespace

std::vector<uint8_t> storedZip(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& members) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> central;
    for (const auto& [name, bytes] : members) {
        const uint32_t crc = static_cast<uint32_t>(
            ::crc32(::crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
        // Taken before the local header is appended, because the central entry must point at the
        // header's first byte. A first member "a.bin" of 4 bytes takes 30 + 5 + 4 bytes, so the
        // next offset is 39.
        const uint32_t offset = static_cast<uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, 10); // version needed
        put16(out, 0);  // flags
        put16(out, 0);  // stored
        put32(out, 0);  // time and date
        put32(out, crc);
        // Compressed and plain size are equal because the member is stored.
        put32(out, static_cast<uint32_t>(bytes.size()));
        put32(out, static_cast<uint32_t>(bytes.size()));
        put16(out, static_cast<uint32_t>(name.size()));
        put16(out, 0);
        out.insert(out.end(), name.begin(), name.end());
        out.insert(out.end(), bytes.begin(), bytes.end());

        put32(central, 0x02014b50);
        put16(central, 20);
        put16(central, 10);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, crc);
        put32(central, static_cast<uint32_t>(bytes.size()));
        put32(central, static_cast<uint32_t>(bytes.size()));
        put16(central, static_cast<uint32_t>(name.size()));
        put16(central, 0); // extra
        put16(central, 0); // comment
        put16(central, 0); // disk
        put16(central, 0); // internal attributes
        put32(central, 0); // external attributes
        put32(central, offset);
        central.insert(central.end(), name.begin(), name.end());
    }
    // Must be read before the directory is appended, while the size of out is still where the
    // directory starts.
    const uint32_t centralOffset = static_cast<uint32_t>(out.size());
    out.insert(out.end(), central.begin(), central.end());
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint32_t>(members.size()));
    put16(out, static_cast<uint32_t>(members.size()));
    put32(out, static_cast<uint32_t>(central.size()));
    put32(out, centralOffset);
    // No archive comment, so the end record is exactly the last 22 bytes.
    put16(out, 0);
    return out;
}

} // namespace fuzz
