#pragma once
// CodeA: one image on a medium. A header block (size, CRC-32, name, time) describes the image,
// which lies in the blocks from the first data block on. Where both lie comes from the medium's
// information, not from the medium itself.

#include "device/blockdevice.h"
#include "storage/filesystem.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class CodeAFilesystem : public Filesystem {
public:
    static constexpr uint32_t kHeaderUsedBytes = 52; // size, CRC-32, name and time lie below this
    static constexpr uint32_t kNameBytes = 32;
    static constexpr uint32_t kErasedSize = 0xFFFFFFFF;

    // Logs the two block numbers; reads nothing.
    CodeAFilesystem(std::shared_ptr<BlockDevice> device, uint32_t headerBlock, uint32_t firstDataBlock);

    bool open() override { return true; }
    bool isOpen() override { return true; }
    void format() override {}
    // Empty when the header says erased; throws FilesystemException when the header block is refused.
    // A planning copy lists what it has assumed.
    std::vector<FileEntry> listFiles() override;
    // The image is listed with type 0: a type-0 image replaces it (erasing the medium first), any
    // other is written over it as a new file named typedFileName. A type-0 image keeps its own name
    // on an empty medium too, the name a replacement gives it, so the next comparison finds it.
    Placement place(const std::string& name, int32_t typeCode, uint64_t sizeBytes) override;
    Placement placeOver(const FileEntry& entry, const std::string& name, uint64_t sizeBytes) override;
    // The image stored as `storedName` (listed with type 0, whatever `typeCode`), replacing the one
    // there.
    Placement placeAs(const std::string& storedName, int32_t typeCode, uint64_t sizeBytes) override;
    // Erases the medium, which then lists no image.
    Placement placeRemoval(const FileEntry& entry) override;
    void assume(const Placement& placement) override;
    void write(const Placement& placement, std::istream& stream) override;
    std::unique_ptr<Filesystem> planningCopy() override;
    // Writes the image, then the header (name, size, CRC-32, time). Throws FilesystemException
    // when the image does not fit between the first data block and the medium's end, or when a
    // block is refused.
    void addFile(const std::string& name, std::istream& stream) override;
    // Erases the medium (a refused erase is ignored), then addFile; numId is ignored. An image that
    // would not fit is refused before the erase.
    void replaceFile(uint32_t numId, const std::string& name, std::istream& stream) override;
    // Erases the whole medium; numId and a refusal are ignored.
    void deleteFile(uint32_t numId) override;
    // The image as the header's size describes it; the CRC-32 is not checked. Throws
    // FilesystemException when the size runs past the medium or a block cannot be read.
    std::vector<uint8_t> readFile(uint32_t numId) override;
    void readFileTo(uint32_t numId, ByteSink& sink) override;
    // The image the header describes, whatever the placement: its name and size, and its bytes
    // checked against the header's CRC-32 as the device checks them. An erased header is no image.
    StoredFile readStored(const Placement& placement, ByteSink* contents = nullptr) override;
    int32_t filesystemType() override { return kFilesystemCodeA; }
    void setProgressListener(ProgressListener* listener) override { m_listener = listener; }

    // Source of the header's time field (seconds since 1970, UTC); the system clock by default.
    void setClock(std::function<uint32_t()> secondsSinceEpoch) { m_clock = std::move(secondsSinceEpoch); }

    // The bytes an image may take from the first data block on: up to the header block when that
    // lies after it, else to the medium's end (0 for an unusable geometry). Never blocks.
    uint64_t imageRoomBytes();
    // The bytes addFile writes for an image of `length` bytes: its whole blocks and one block more,
    // since only a short read ends the image. Never blocks.
    uint64_t bytesWrittenFor(uint64_t length);

    uint32_t headerBlock() const { return m_headerBlock; }
    uint32_t firstDataBlock() const { return m_firstDataBlock; }

private:
    uint64_t imageRoomBlocks();
    // An image of `length` bytes stored as `name`, added or replacing.
    Placement placeImage(Placement::Action action, const std::string& name, uint64_t length);
    // Writes the image, then the header.
    void writeImage(const std::string& name, std::istream& stream);
    // The header block when it came back whole enough to hold its fields; empty otherwise.
    std::vector<uint8_t> readHeader();

    std::shared_ptr<BlockDevice> m_device;
    uint32_t m_headerBlock;
    uint32_t m_firstDataBlock;
    ProgressListener* m_listener = nullptr;
    std::function<uint32_t()> m_clock;
    std::optional<std::vector<FileEntry>> m_assumed; // what a plan counts as written
};
