/*
 * Stands in for a file system on a medium whose layout is unknown. Direct operations throw through
 * refuse(), while planning calls return a Placement marked NotWritable, so a planner can show the
 * reason without catching anything. Of the device, only the label is used here, to name the medium
 * in the texts.
 */
#include "storage/undescribedfilesystem.h"

UndescribedFilesystem::UndescribedFilesystem(std::shared_ptr<BlockDevice> device)
    : m_device(std::move(device)) {}

void UndescribedFilesystem::refuse(const char* what) {
    throw FilesystemException(m_device->mediumLabel() + " cannot be " + what + ": " + kReason);
}

void UndescribedFilesystem::format() {
    refuse("written");
}

void UndescribedFilesystem::addFile(const std::string&, std::istream&) {
    refuse("written");
}

void UndescribedFilesystem::replaceFile(uint32_t, const std::string&, std::istream&) {
    refuse("written");
}

void UndescribedFilesystem::deleteFile(uint32_t) {
    refuse("written");
}

// Needs no return value because refuse() is [[noreturn]] and leaves by exception.
std::vector<uint8_t> UndescribedFilesystem::readFile(uint32_t) {
    refuse("read");
}

std::string UndescribedFilesystem::whyNotWritable(int32_t) {
    return kReason;
}

Placement UndescribedFilesystem::place(const std::string&, int32_t, uint64_t sizeBytes) {
    Placement p;
    p.sizeBytes = sizeBytes;
    p.problem = Placement::Problem::NotWritable;
    p.why = m_device->mediumLabel() + " cannot be written: " + kReason;
    return p;
}

// The type 0 has no effect on the result, as place() ignores both the name and the type.
Placement UndescribedFilesystem::placeOver(const FileEntry&, const std::string& name, uint64_t sizeBytes) {
    return place(name, 0, sizeBytes);
}

Placement UndescribedFilesystem::placeAs(const std::string& storedName, int32_t typeCode,
                                         uint64_t sizeBytes) {
    return place(storedName, typeCode, sizeBytes);
}

Placement UndescribedFilesystem::placeRemoval(const FileEntry& entry) {
    return place(entry.name, entry.type, 0);
}

void UndescribedFilesystem::write(const Placement&, std::istream&) {
    refuse("written");
}

// The copy can share the device: this class keeps no other state, and assume() has nothing to
// record.
std::unique_ptr<Filesystem> UndescribedFilesystem::planningCopy() {
    return std::make_unique<UndescribedFilesystem>(m_device);
}
