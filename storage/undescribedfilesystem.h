#pragma once
// A medium that should carry a file system the tool cannot locate, because the device did not
// describe the medium (a CodeA medium whose information request was refused or came back too
// short). It keeps the medium's place in the file system list, so the media numbers of a
// firmware file still point at the media they name; it lists nothing and refuses every write
// and read before touching the medium.

#include "device/blockdevice.h"
#include "storage/filesystem.h"

#include <memory>

class UndescribedFilesystem : public Filesystem {
public:
    // Reads nothing.
    explicit UndescribedFilesystem(std::shared_ptr<BlockDevice> device);

    bool open() override { return false; }
    bool isOpen() override { return false; }
    std::vector<FileEntry> listFiles() override { return {}; }
    // Each throws FilesystemException "<medium> cannot be written: the device did not describe it"
    // (or "read"), and sends nothing.
    void format() override;
    void addFile(const std::string& name, std::istream& stream) override;
    void replaceFile(uint32_t numId, const std::string& name, std::istream& stream) override;
    void deleteFile(uint32_t numId) override;
    std::vector<uint8_t> readFile(uint32_t numId) override;
    int32_t filesystemType() override { return kFilesystemNone; }
    bool isDescribed() override { return false; }
    void setProgressListener(ProgressListener*) override {}
    // Refused with "<medium> cannot be written: the device did not describe it"; reads nothing.
    Placement place(const std::string& name, int32_t typeCode, uint64_t sizeBytes) override;
    Placement placeOver(const FileEntry& entry, const std::string& name, uint64_t sizeBytes) override;
    Placement placeAs(const std::string& storedName, int32_t typeCode, uint64_t sizeBytes) override;
    Placement placeRemoval(const FileEntry& entry) override;
    void assume(const Placement&) override {}
    void write(const Placement& placement, std::istream& stream) override;
    std::unique_ptr<Filesystem> planningCopy() override;
    // "the device did not describe it", whatever the type.
    std::string whyNotWritable(int32_t typeCode) override;

    // The reason every operation gives.
    static constexpr const char* kReason = "the device did not describe it";

private:
    [[noreturn]] void refuse(const char* what);

    std::shared_ptr<BlockDevice> m_device;
};
