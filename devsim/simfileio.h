#pragma once
// The state files of both sides of the simulator: written whole or not at all, read with a bound.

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

} // namespace devsim
