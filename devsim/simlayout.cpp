#include "simlayout.h"

#include <stdexcept>

namespace devsim {

void layoutSfs(SimMedium&, const std::vector<LayoutFile>&) {
    throw std::logic_error("layout: not yet");
}
void layoutCodeA(SimMedium&, uint32_t, uint32_t, const std::string&, const std::vector<uint8_t>&) {
    throw std::logic_error("layout: not yet");
}
void layoutOnefile(SimMedium&, const std::string&, const std::vector<uint8_t>&) {
    throw std::logic_error("layout: not yet");
}

} // namespace devsim
