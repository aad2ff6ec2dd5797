#pragma once
// Onefile: one file on a medium, starting in block 0 right after a 32-byte header (marker, name,
// size, capacity, contents offset, checksum) and going on in blocks 1, 2, ...

#include "device/blockdevice.h"
#include "storage/filesystem.h"

#include <cstdint>
#include <memory>
#include <optional>

class OnefileFilesystem : public Filesystem {
public:
    static constexpr uint32_t kHeaderBytes = 32;
    static constexpr uint32_t kNameBytes = 15;

    // Reads nothing.
    explicit OnefileFilesystem(std::shared_ptr<BlockDevice> device);

    // True when the first 32 bytes of block 0 sum to 0 modulo 256.
    bool open() override;
    bool isOpen() override { return m_open; }
    // Empty header (capacity = the medium's bytes - 32), rest of block 0 erased.
    void format() override;
    // A planning copy lists what it has assumed.
    std::vector<FileEntry> listFiles() override;
    // The file is listed with type 0: a type-0 file replaces it under the name stored on the
    // medium, any other is written as a new file named typedFileName. A type-0 file on a medium
    // that lists none keeps its own name, the one later comparisons expect.
    Placement place(const std::string& name, int32_t typeCode, uint64_t sizeBytes) override;
    Placement placeOver(const FileEntry& entry, const std::string& name, uint64_t sizeBytes) override;
    // The file stored as `storedName` (listed with type 0, whatever `typeCode`), over the one there.
    Placement placeAs(const std::string& storedName, int32_t typeCode, uint64_t sizeBytes) override;
    // Writes a header of size 0 under the listed name: the medium then lists no file.
    Placement placeRemoval(const FileEntry& entry) override;
    void assume(const Placement& placement) override;
    void write(const Placement& placement, std::istream& stream) override;
    std::unique_ptr<Filesystem> planningCopy() override;
    // Writes the file from block 0 on. Throws FilesystemException when it does not fit the medium
    // or a block is refused.
    void addFile(const std::string& name, std::istream& stream) override;
    // addFile with the name stored on the medium; numId and name are ignored.
    void replaceFile(uint32_t numId, const std::string& name, std::istream& stream) override;
    void deleteFile(uint32_t) override {}
    // The contents as the size field describes them; throws FilesystemException when that runs
    // past the medium.
    std::vector<uint8_t> readFile(uint32_t numId) override;
    void readFileTo(uint32_t numId, ByteSink& sink) override;
    // The file the header describes, whatever the placement, with the header's marker and checksum
    // checked as the device checks them; an empty file (size 0) is present under its stored name,
    // an erased size is no file.
    StoredFile readStored(const Placement& placement, ByteSink* contents = nullptr) override;
    int32_t filesystemType() override { return kFilesystemOnefile; }
    void setProgressListener(ProgressListener*) override {}

    // The largest file addFile accepts: the medium's bytes after the header (0 for an unusable
    // geometry). Never blocks.
    uint64_t roomBytes();

private:
    Placement placeFile(Placement::Action action, const std::string& name, uint64_t length);

    std::shared_ptr<BlockDevice> m_device;
    bool m_open = false;
    std::optional<std::vector<FileEntry>> m_assumed; // what a plan counts as written
};
