#pragma once
// An encrypted image for secure bundles. Its hash, key and IV differ from one file number to the
// next, so key material sent with the wrong file shows.

#include "devsim/bundlewriter.h"
#include "tests/common/bytepattern.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testbytes {

inline devsim::BundleImage sealedImage(const std::string& name, uint32_t number, std::vector<uint8_t> data) {
    auto image = devsim::bundleImage(name, "fpga", 0, std::move(data));
    image.encrypted = true;
    image.fileNumber = number;
    image.hash = pattern(32, 0x10 + number);
    image.fileKey = pattern(32, 0x20 + number);
    image.iv = pattern(16, 0x30 + number);
    return image;
}

} // namespace testbytes
