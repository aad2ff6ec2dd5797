/*
 * Default behaviour for file system kinds that do not bring their own: confirming a file by
 * repeated reads, handing it to a sink, and comparing what is stored with a placement. It rests on
 * the virtual listFiles and readFile; readStored goes through readFileTo, so a kind that overrides
 * that with a block-wise read benefits here too.
 */
#include "storage/filesystem.h"

#include "storage/storageio.h"

#include <algorithm>

std::vector<uint8_t> Filesystem::readFileConfirmed(uint32_t numId) {
    std::vector<std::vector<uint8_t>> reads;
    for (int i = 0; i < kMaxConfirmingFileReads; ++i) {
        std::vector<uint8_t> bytes = readFile(numId);
        // Compared with every earlier read, not just the last, so A, B, A succeeds on the third.
        // At least two reads are made.
        if (std::find(reads.begin(), reads.end(), bytes) != reads.end())
            return bytes;
        reads.push_back(std::move(bytes));
    }
    throw UnreadableBlockException(std::string(filesystemKindName(filesystemType())) + ": File " +
                                   std::to_string(numId) + " reads differently each time (" +
                                   std::to_string(kMaxConfirmingFileReads) + " reads)");
}

void Filesystem::readFileTo(uint32_t numId, ByteSink& sink) {
    const std::vector<uint8_t> bytes = readFile(numId);
    sink.take(bytes.data(), bytes.size());
}

StoredFile Filesystem::readStored(const Placement& placement, ByteSink* contents) {
    StoredFile stored;
    stored.fields = std::string("the ") + kindName() + " entry's";
    for (const FileEntry& entry : listFiles()) {
        if (entry.numId != placement.numId)
            continue;
        stored.present = true;
        stored.name = entry.name;
        stored.size = entry.size;
        // On a type mismatch the contents are not read, so readBytes stays 0.
        if (entry.type != placement.typeCode) {
            stored.damage = stored.fields + " type is " + std::to_string(entry.type) + ", the image's " +
                            std::to_string(placement.typeCode);
            break;
        }
        try {
            // An empty file lists as size 0 (an SFS would read its whole reservation).
            if (entry.size != 0) {
                VectorSink kept;
                storageio::TallySink tally(contents ? *contents : kept);
                readFileTo(entry.numId, tally);
                stored.bytes = std::move(kept.bytes);
                stored.readBytes = tally.count;
            }
            if (stored.readBytes != entry.size)
                stored.damage = "it reads as " + std::to_string(stored.readBytes) + " bytes, listed as " +
                                std::to_string(entry.size);
        } catch (const UnreadableBlockException&) {
            // Must precede the broader handler below, which would record an undelivered block as
            // damage.
            throw;
        } catch (const FilesystemException& e) {
            stored.damage = e.what();
        }
        break;
    }
    return stored;
}
