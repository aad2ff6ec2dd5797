#pragma once
// The state files of both sides of the simulator: written whole or not at all, read with a bound.

#include "tolvekio/bytereader.h"
#include "tolvekio/bytewriter.h"

#include <cstdint>
#include <string>
#include <vector>

namespace devsim {

// Writes `bytes` to a temporary file beside `path` (readable by its owner only: a state may hold
// key material), flushes it to disk and renames it over `path`, so the old file stays whole until
// the new one is. The temporary file is removed on failure. Throws StateFileException
// "cannot write state file PATH: REASON".
void writeStateBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// The whole file. Throws StateFileException "cannot read state file PATH: REASON", or
// "state file PATH is too large" once it holds more than `maxBytes`.
std::vector<uint8_t> readStateBytes(const std::string& path, uint64_t maxBytes);

// Fields of the state files: a u32 length and that many bytes.
void writeBlob(tolvekio::ByteWriter& w, const std::vector<uint8_t>& bytes);
void writeString(tolvekio::ByteWriter& w, const std::string& s);
// Reads a length-prefixed run whose length must not exceed `limit` nor what is left; throws
// StateFileException "state file: WHAT is longer than the file allows" otherwise.
std::vector<uint8_t> readBlob(tolvekio::ByteReader& r, uint64_t limit, const char* what);

} // namespace devsim
