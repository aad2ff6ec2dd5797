#pragma once
// One file as a file system lists it.

#include <cstdint>
#include <optional>
#include <string>

struct FileEntry {
    uint32_t numId = 0;            // identifier for replaceFile, deleteFile, readFile
    std::string name;              // the stored name
    uint32_t size = 0;             // bytes of contents
    uint32_t capacity = 0;         // bytes reserved for the file on the medium
    int32_t type = 0;              // kind of file (SFS type byte; 0 elsewhere)
    std::optional<uint32_t> crc32; // the CRC-32 the file system records for the contents (CodeA)
};
