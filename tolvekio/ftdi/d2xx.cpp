#include "tolvekio/ftdi/d2xx.h"

#include <algorithm>
#include <cstring>

namespace tolvekio {

namespace {
// The texts of a list node are fixed-size arrays that need not end in a NUL.
std::string boundedText(const char* text, size_t size) {
    return std::string(text, ::strnlen(text, size));
}
} // namespace

bool isMakersAdapterSerial(const std::string& serial) {
    const size_t prefixLength = std::strlen(kFtdiAdapterPrefix);
    return serial.size() >= 2 && serial.compare(0, prefixLength, kFtdiAdapterPrefix) == 0 &&
           serial.back() == 'A';
}

std::vector<FtdiAdapter> enumerateFtdiAdapters(const D2xxEntryPoints& api) {
    FtDword count = 0;
    if (api.createDeviceInfoList(&count) != kFtOk || count == 0)
        return {};
    std::vector<FtDeviceListInfoNode> nodes(count);
    FtDword filled = count;
    if (api.getDeviceInfoList(nodes.data(), &filled) != kFtOk)
        return {};
    // Never trust the library to fill more than the room it was given.
    nodes.resize(std::min(filled, count));

    std::vector<FtdiAdapter> adapters;
    for (size_t i = 0; i < nodes.size(); ++i) {
        FtdiAdapter adapter;
        adapter.index = i;
        adapter.serial = boundedText(nodes[i].serialNumber, sizeof nodes[i].serialNumber);
        adapter.description = boundedText(nodes[i].description, sizeof nodes[i].description);
        if (isMakersAdapterSerial(adapter.serial))
            adapters.push_back(std::move(adapter));
    }
    return adapters;
}

} // namespace tolvekio
