#pragma once
// Firmware files made to exhaust the reader's memory, for the tests of the flows and of the front
// ends: a file of a few kilobytes that lists one large member many times, and one whose archive
// directory claims more image data than an upgrade may hold.

#include "devsim/bundlewriter.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace hostile {

constexpr size_t kRepeatedMemberBytes = size_t(16) << 20;
constexpr int kRepeats = 64;

// Two members claiming this much each add up to more than the 1 GiB budget.
constexpr uint32_t kClaimedBytes = uint32_t(600) << 20;

// `image` (its data aside) listed `repeats` times for (systemType, 0), every entry naming one member
// of `memberBytes` zero bytes: about 16 KB on disk with the defaults, 1 GiB if read once per entry.
inline bool writeRepeatedMember(const std::string& path, devsim::BundleWriter::Form form, int32_t systemType,
                                devsim::BundleImage image, int repeats = kRepeats,
                                size_t memberBytes = kRepeatedMemberBytes) {
    image.data.clear();
    devsim::BundleWriter listing(form);
    for (int i = 0; i < repeats; ++i)
        listing.addImage(systemType, 0, image);
    devsim::BundleWriter w(form);
    w.setManifest(listing.manifest());
    w.addMember(image.name, std::vector<uint8_t>(memberBytes, 0));
    return w.write(path);
}

// Sets every member's uncompressed size in the archive's central directory to `claimed`; the data
// and the local headers stay as written. False when the file is not an archive this can walk.
inline bool claimSizes(const std::string& path, uint32_t claimed) {
    std::string zip;
    {
        std::ifstream in(path, std::ios::binary);
        zip.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    auto le = [&zip](size_t at, int bytes) {
        uint32_t v = 0;
        for (int i = bytes - 1; i >= 0; --i)
            v = (v << 8) | static_cast<uint8_t>(zip[at + size_t(i)]);
        return v;
    };
    const size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos || eocd + 22 > zip.size())
        return false;
    size_t pos = le(eocd + 16, 4);
    int patched = 0;
    while (pos + 46 <= zip.size() && le(pos, 4) == 0x02014b50) {
        const std::string name = zip.substr(pos + 46, le(pos + 28, 2));
        if (name != "manifest.xml") {
            for (int i = 0; i < 4; ++i)
                zip[pos + 24 + size_t(i)] = static_cast<char>((claimed >> (8 * i)) & 0xff);
            ++patched;
        }
        pos += 46 + le(pos + 28, 2) + le(pos + 30, 2) + le(pos + 32, 2);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << zip;
    return patched > 0;
}

// `first` and `second` (two members of 1000 bytes each whatever their data) for (systemType, 0),
// each claiming kClaimedBytes in the archive's directory.
inline bool writeOverBudget(const std::string& path, devsim::BundleWriter::Form form, int32_t systemType,
                            devsim::BundleImage first, devsim::BundleImage second) {
    first.data.assign(1000, 0x5a);
    second.data.assign(1000, 0xa5);
    devsim::BundleWriter w(form);
    w.addImage(systemType, 0, first);
    w.addImage(systemType, 0, second);
    return w.write(path) && claimSizes(path, kClaimedBytes);
}

} // namespace hostile
