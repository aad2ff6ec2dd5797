#pragma once
// Lays files out on a preset's media with the storage library's own file systems, so a preset
// looks exactly like a medium the tool wrote.

#include "devsim/simstate.h"

#include <string>
#include <vector>

namespace devsim {

struct LayoutFile {
    std::string name; // as given to addFile: "02.invariants" makes an SFS file of type 2
    std::vector<uint8_t> bytes;
};

// Formats an SFS on `medium` and adds the files in order.
void layoutSfs(SimMedium& medium, const std::vector<LayoutFile>& files);
// Writes one CodeA image with its header.
void layoutCodeA(SimMedium& medium, uint32_t headerBlock, uint32_t firstDataBlock, const std::string& name,
                 const std::vector<uint8_t>& bytes);
// Formats a Onefile medium and writes its file.
void layoutOnefile(SimMedium& medium, const std::string& name, const std::vector<uint8_t>& bytes);

} // namespace devsim
