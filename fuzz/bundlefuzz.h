#pragma once
// What both bundle targets do with a .fw file: open it the way the window does (multibundle first,
// then single-device), then use everything a task and the window use.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

// Writes `bytes` to a file of this process's own and returns its path (the archive reader takes
// a path).
QString writeScratchFile(const uint8_t* bytes, size_t size);

// Opens and walks the bundle at `path`.
void exerciseBundle(const QString& path);

// A zip archive of stored members (name, bytes), as the simplest writers make them.
std::vector<uint8_t> storedZip(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& members);

} // namespace fuzz
