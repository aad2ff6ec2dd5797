#pragma once
// A file system on one medium: SFS (many named files), CodeA (one image) or Onefile (one file).
//
// Every operation may block on the medium's block reads and writes; time-outs and line errors of
// the layers below pass through. Medium contents are not trusted: a damaged medium ends in an
// empty result or a FilesystemException, never in a read past what the medium delivered. A block
// the medium refuses to store, or refuses to deliver whole, raises FilesystemException naming the
// medium and the block ("<kind>: Unable to read block N on <medium>"), never a text that blames
// the file or the room on the medium.
// Used by one thread at a time.

#include "storage/bytesink.h"
#include "storage/fileentry.h"
#include "storage/filesystemexception.h"
#include "storage/placement.h"
#include "storage/progresslistener.h"

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

// The kinds of on-device file system, as filesystemType() reports them. A medium whose file
// system cannot be located (the device did not describe it) is of no kind.
constexpr int32_t kFilesystemNone = 0;
constexpr int32_t kFilesystemCodeA = 1;
constexpr int32_t kFilesystemSfs = 2;
constexpr int32_t kFilesystemOnefile = 3;

// "CodeA", "SFS", "Onefile", or "unknown".
inline const char* filesystemKindName(int32_t kind) {
    switch (kind) {
    case kFilesystemCodeA:
        return "CodeA";
    case kFilesystemSfs:
        return "SFS";
    case kFilesystemOnefile:
        return "Onefile";
    default:
        return "unknown";
    }
}

// How often readFileConfirmed reads a file at most while no two reads agree.
constexpr int kMaxConfirmingFileReads = 5;

// A file as the unit reads it where a placement writes (see Filesystem::readStored).
struct StoredFile {
    // The medium describes a file there (a single-file kind also an empty one: it keeps its name).
    bool present = false;
    std::string name;
    uint64_t size = 0;
    std::vector<uint8_t> bytes; // the contents, unless readStored handed them to a sink
    uint64_t readBytes = 0;     // how many bytes of contents were read (into `bytes` or the sink)
    // Why the unit would not take what is stored as a file of these contents (a header whose
    // checksum or CRC-32 does not hold, a size past the medium): "the CodeA header's CRC-32 is
    // 1dd8a439, the image's 5df4495b". Empty when it holds.
    std::string damage;
    // What holds the name and size, as the kind calls it ("the CodeA header's"), for a caller that
    // finds other values there than it expects.
    std::string fields;
};

class Filesystem {
public:
    virtual ~Filesystem() = default;

    // Reads the medium's header; true when it holds a valid file system of this kind. A medium
    // whose geometry cannot hold one gives false. Failures are logged, not thrown.
    virtual bool open() = 0;

    // Whether open succeeded. Never blocks.
    virtual bool isOpen() = 0;

    // Writes an empty file system onto the medium. Throws FilesystemException when a block write
    // is refused.
    virtual void format() = 0;

    // The files in on-medium order. A medium whose geometry cannot hold the file system, or whose
    // header does not describe one, lists nothing; a refused read of a block the list needs
    // (also one refused while opening) throws FilesystemException naming it.
    virtual std::vector<FileEntry> listFiles() = 0;

    // Writes a new file with the contents of `stream` (seekable; read from its start).
    // Throws FilesystemException when it cannot be placed or a write is refused.
    virtual void addFile(const std::string& name, std::istream& stream) = 0;

    // Replaces the contents (and, where the kind keeps one, the name) of the file `numId`.
    // Throws FilesystemException for a bad numId, a file that does not fit, or a refused write.
    virtual void replaceFile(uint32_t numId, const std::string& name, std::istream& stream) = 0;

    // Removes the file `numId`. Throws FilesystemException for a bad numId or a refused write.
    virtual void deleteFile(uint32_t numId) = 0;

    // The contents of the file `numId`. Throws FilesystemException for a bad numId, a file that
    // runs past the medium, or a refused block read.
    virtual std::vector<uint8_t> readFile(uint32_t numId) = 0;

    // readFile, handing the contents to `sink` a block at a time instead of collecting them, so
    // that a file of any size is read in bounded memory. Throws as readFile; what `sink` throws
    // ends the read. The default reads the file whole first.
    virtual void readFileTo(uint32_t numId, ByteSink& sink);

    // readFile for a file whose contents the caller writes back changed (the settings file): read
    // until two reads agree, so that a damaged answer the packet checksum cannot see is not written
    // back. Throws as readFile, and FilesystemException "<kind>: ... reads differently each time"
    // when no two of a few reads agree. The default reads the whole file each time.
    virtual std::vector<uint8_t> readFileConfirmed(uint32_t numId);

    // readFileConfirmed into `sink`, for a kind that confirms each block as it reads it (true); a
    // kind that can confirm a file only by reading it whole again reads nothing and gives false
    // (the default), so that the caller keeps the reads where it likes (a backup: on disk).
    virtual bool readFileConfirmedTo(uint32_t numId, ByteSink& sink) {
        (void)numId;
        (void)sink;
        return false;
    }

    // kFilesystemCodeA, kFilesystemSfs or kFilesystemOnefile (kFilesystemNone for a medium the
    // device did not describe). Never blocks.
    virtual int32_t filesystemType() = 0;

    // Whether this kind keeps many files, each listed with a type code of its own (an SFS): a file is
    // then found by its name and type, and writing one leaves the others. A kind that keeps one file
    // (CodeA, Onefile) lists it whatever its type was, and holds whatever is written last. Never
    // blocks.
    virtual bool keepsManyTypedFiles() { return false; }

    // Whether the device described the medium, so that a file system could be looked for on it
    // (false for a medium of no kind). Never blocks.
    virtual bool isDescribed() { return true; }

    // The kind's name as operators read it: "SFS", "CodeA", "Onefile", or "unknown". Never blocks.
    const char* kindName() { return filesystemKindName(filesystemType()); }

    // Why a file of type `typeCode` can never be written here, known before anything is written
    // (the kind would not list it, or the medium cannot be written at all); empty when it can.
    // Whether it fits is another question. Never blocks.
    virtual std::string whyNotWritable(int32_t typeCode) {
        (void)typeCode;
        return {};
    }

    // Where a file of type `typeCode` named `name`, `sizeBytes` long, would go now: over the first
    // listed file of that type, else as a new file named typedFileName(typeCode, name). Reads what
    // the first placement needs (an SFS reads its allocation table once); never writes. A refused
    // read throws FilesystemException; every other reason not to write ends up in the placement.
    virtual Placement place(const std::string& name, int32_t typeCode, uint64_t sizeBytes) = 0;

    // Replacing the listed file `entry` with `sizeBytes` under `name` (which a kind that keeps the
    // stored name ignores). As place().
    virtual Placement placeOver(const FileEntry& entry, const std::string& name, uint64_t sizeBytes) = 0;

    // A new file stored exactly as `storedName` (no type prefix) and listed with `typeCode` where the
    // kind keeps types, `sizeBytes` long: how a file read from this medium is written back as it was
    // listed. A single-file kind puts it over whatever it holds. As place().
    virtual Placement placeAs(const std::string& storedName, int32_t typeCode, uint64_t sizeBytes) = 0;

    // Removing the listed file `entry`, so that it is listed no more. As place(); a kind that cannot
    // remove a file says why in the placement.
    virtual Placement placeRemoval(const FileEntry& entry) = 0;

    // Counts `placement` as written in this object's view of the medium (what it lists, where a new
    // file goes), without writing: how a plan sees the medium after its earlier steps. Never blocks.
    virtual void assume(const Placement& placement) = 0;

    // Writes `sizeBytes` of `stream` (seekable; read from its start) exactly where `placement`,
    // made by this object in the view it has now, says; then assumes it. A removal reads nothing
    // from `stream`. Throws FilesystemException
    // with the placement's text when it cannot be written, "<kind>: <medium> changed since the
    // placement was made" when the view has moved on, or when a block is refused.
    virtual void write(const Placement& placement, std::istream& stream) = 0;

    // The file that `placement` (made by this kind, on this medium) replaces or wrote, read as the
    // device reads it: on a kind that keeps many files the entry it names (a new file's entry is free
    // until written); on a single-file kind whatever the medium holds, with its header checked.
    // Damage goes into the result; a block the medium does not deliver throws
    // UnreadableBlockException, since nothing is then known of what it holds. With `contents`, the
    // file's bytes go there as they are read (`bytes` stays empty; `readBytes` counts them).
    virtual StoredFile readStored(const Placement& placement, ByteSink* contents = nullptr);

    // A copy over the same medium with a view of its own, for planning a sequence of writes. Reads
    // what place() would read first, so the copy and this object see the same medium.
    virtual std::unique_ptr<Filesystem> planningCopy() = 0;

    // The listener told after each written block; not owned; null for none. Never blocks.
    virtual void setProgressListener(ProgressListener* listener) = 0;
};
