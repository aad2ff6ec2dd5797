#pragma once
// SFS: many named files on one medium. Block 0 holds a 16-byte header that locates the allocation
// table (AT); each AT block holds 32-byte entries (type, name, first block, blocks reserved,
// size); a file's contents lie in its reserved run of consecutive blocks. numId =
// (AT block << 16) | entry index. The AT is read once, on first need, and kept as this object writes
// it: one upgrade reads it once, however many files it places. Each AT block is read until two reads
// agree, since entries are written back into it as read.

#include "device/blockdevice.h"
#include "storage/filesystem.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

class SetupFileSystem : public Filesystem {
public:
    static constexpr uint8_t kSignature = 0x55;
    static constexpr uint8_t kVersion = 1;
    static constexpr uint32_t kHeaderBytes = 16;
    static constexpr uint32_t kEntryBytes = 32;
    static constexpr uint32_t kNameBytes = 15;

    // Reads nothing.
    explicit SetupFileSystem(std::shared_ptr<BlockDevice> device);

    // Reads block 0 (until two reads agree) and checks the AT bounds (also against the medium), the
    // signature and the version; logs the reason of a failure. A refused read of block 0, or one no
    // two reads of which agree, is logged as such and makes listFiles throw it.
    bool open() override;
    bool isOpen() override;
    // Header block with an AT of block 1, and an empty AT. Leaves the open flag alone.
    void format() override;
    std::vector<FileEntry> listFiles() override;
    // An SFS has no type 0 or 0xFF (see keepsType); a new file needs the SFS open.
    Placement place(const std::string& name, int32_t typeCode, uint64_t sizeBytes) override;
    Placement placeOver(const FileEntry& entry, const std::string& name, uint64_t sizeBytes) override;
    // A new entry of `typeCode` named `storedName`, placed as addFile places one.
    Placement placeAs(const std::string& storedName, int32_t typeCode, uint64_t sizeBytes) override;
    // Frees the entry; its blocks become the room of a later new file.
    Placement placeRemoval(const FileEntry& entry) override;
    void assume(const Placement& placement) override;
    // A new file: its entry first, then its blocks. A replacement: its blocks, then its entry. A
    // removal: the entry's type byte becomes 0 (the entry must still hold the file it listed).
    void write(const Placement& placement, std::istream& stream) override;
    std::unique_ptr<Filesystem> planningCopy() override;

    // Requires open. The name "NN.rest" gives type NN and stored name "rest"; other names give
    // type 1 (see parseFilename). Reserves about 1.2 times the file's blocks after the entry's
    // predecessor. Throws "SFS: Filesystem is not opened", "SFS: AT exhausted", a refusal of a
    // type the table would take for a free entry (see keepsType), or a refusal when the place
    // would overlap another file or run past the medium, all before anything is written. A type
    // prefix that is not a number throws boost::bad_lexical_cast before anything is written.
    void addFile(const std::string& name, std::istream& stream) override;
    // Fills the file's existing reservation and stores `name` unchanged; throws
    // "SFS: File won't fit" when the reservation is too small.
    void replaceFile(uint32_t numId, const std::string& name, std::istream& stream) override;
    // Marks the entry free; contents stay on the medium.
    void deleteFile(uint32_t numId) override;
    // A file of size 0 reads as its whole reservation.
    std::vector<uint8_t> readFile(uint32_t numId) override;
    void readFileTo(uint32_t numId, ByteSink& sink) override;
    // Every block read until two reads agree.
    std::vector<uint8_t> readFileConfirmed(uint32_t numId) override;
    bool readFileConfirmedTo(uint32_t numId, ByteSink& sink) override;
    // The entry the placement names, as the base reads it, and its reservation checked: a run of
    // blocks that reaches into the AT or past the medium, or is smaller than the size, is damage.
    StoredFile readStored(const Placement& placement, ByteSink* contents = nullptr) override;
    int32_t filesystemType() override { return kFilesystemSfs; }
    bool keepsManyTypedFiles() override { return true; }
    void setProgressListener(ProgressListener* listener) override { m_listener = listener; }
    // A type whose byte marks a free entry: such a file would be written and never listed.
    std::string whyNotWritable(int32_t typeCode) override;

    // Whether an entry of this type (stored as its low byte) is listed: 0x00 and 0xFF mark free
    // entries, so a file of such a type would be written, never listed, and its blocks reused.
    static bool keepsType(int32_t typeCode);

    // Splits "NN.rest" into (NN, "rest") where NN converts as an int the way boost::lexical_cast
    // does; any name shorter than 3 characters or without a full stop at position 2 is
    // (1, name). Throws boost::bad_lexical_cast when NN is not a number.
    static std::pair<int32_t, std::string> parseFilename(const std::string& name);

    // Blocks addFile reserves for `length` bytes: about 1.2 times the whole blocks, at least enough.
    static uint64_t blocksReservedFor(uint64_t length, uint32_t blockSize);

private:
    struct Run {
        uint64_t begin, end;
    };
    struct Place {
        bool found = false;         // a free entry exists
        uint32_t atBlock = 0;       // ... in this AT block
        size_t index = 0;           // ... at this index
        std::vector<uint8_t> block; // the AT block as read
        uint64_t next = 0;          // where the new file's blocks would begin
        uint64_t freeBlocks = 0;    // free blocks from `next` on
        std::vector<Run> used;      // the runs of the used entries
    };
    // Walks the AT for a new file's place.
    Place findPlace(uint32_t blockSize);
    // A new file of `typeCode` stored as `name`; the replacement of the file `numId`.
    Placement placeNew(int32_t typeCode, const std::string& name, uint64_t length);
    Placement placeOverId(uint32_t numId, const std::string& name, uint64_t length);
    // The AT block as this object knows it: read (whole) once, then as written. Throws the refusal.
    const std::vector<uint8_t>& atBlockBytes(uint32_t atBlock);
    // Writes an AT block and keeps it as written.
    void storeAtBlock(uint32_t atBlock, const std::vector<uint8_t>& bytes);
    // Puts the placement's entry into `block`.
    void fillEntry(std::vector<uint8_t>& block, const Placement& placement);

    uint32_t firstAtBlock() const;
    uint32_t lastAtBlock() const;
    // Whether `atBlock` is an AT block of the header copy that the medium can hold.
    bool atBlockUsable(uint64_t atBlock);
    // Checks numId's AT block and entry index; throws FilesystemException(`invalidText`) when
    // either is out of range, or the refusal when the block cannot be read whole. Returns the block.
    std::vector<uint8_t> readEntryBlock(uint32_t numId, const std::string& invalidText);
    // readFile, with each block read until two reads agree when `confirmed`.
    void readContents(uint32_t numId, bool confirmed, ByteSink& sink);
    void writeStream(uint64_t first, uint64_t end, std::istream& stream, uint64_t totalBytes);

    std::shared_ptr<BlockDevice> m_device;
    std::array<uint8_t, kHeaderBytes> m_header{};
    bool m_open = false;
    bool m_headerUnreadable = false; // open failed because block 0 was refused or read unalike
    std::string m_headerProblem;     // ... and how, for listFiles to throw

    std::map<uint32_t, std::vector<uint8_t>> m_table; // AT blocks read or written so far

    ProgressListener* m_listener = nullptr;
};
