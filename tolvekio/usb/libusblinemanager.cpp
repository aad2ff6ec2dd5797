#include "tolvekio/usb/libusblinemanager.h"

#include "tolvekio/usb/libusbline.h"

#include <boost/format.hpp>
#include <boost/regex.hpp>

#include <map>

namespace tolvekio {

LibUsbLineManager::LibUsbLineManager(LibUsbEntryPoints api, std::string debugLogPath)
    : m_api(std::make_shared<const LibUsbEntryPoints>(api)), m_debugLogPath(std::move(debugLogPath)) {}

bool LibUsbLineManager::init() {
    m_ready = m_api->complete();
    return m_ready;
}

std::vector<std::string> LibUsbLineManager::listAddresses() {
    std::vector<std::string> addresses;
    if (!m_ready)
        return addresses;
    libusb_context* context = nullptr;
    if (m_api->init(&context) != LIBUSB_SUCCESS)
        return addresses;
    libusb_device** devices = nullptr;
    const ssize_t count = m_api->getDeviceList(context, &devices);
    std::map<uint16_t, int> ordinals; // per product id: the vendor is always the same
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (m_api->getDeviceDescriptor(devices[i], &descriptor) != LIBUSB_SUCCESS ||
            descriptor.idVendor != kUsbVendorId)
            continue;
        const int ordinal = ordinals[descriptor.idProduct]++;
        addresses.push_back(
            (boost::format("usb://%04x:%04x:%d") % descriptor.idVendor % descriptor.idProduct % ordinal)
                .str());
    }
    if (devices)
        m_api->freeDeviceList(devices, 1);
    m_api->exit(context);
    return addresses;
}

std::unique_ptr<IoLine> LibUsbLineManager::create(const std::string& address) {
    static const boost::regex pattern("usb://(.*):(.*):(.*)");
    boost::smatch match;
    if (!m_ready || !boost::regex_match(address, match, pattern))
        return nullptr;
    // std::stoi's own errors ("stoi") reach the caller of the line manager's open.
    const int vendor = std::stoi(match[1].str(), nullptr, 16);
    const int product = std::stoi(match[2].str(), nullptr, 16);
    const int ordinal = std::stoi(match[3].str(), nullptr, 10);
    auto line = std::make_unique<LibUsbLine>(m_api, UsbDebugLog::acquire(m_debugLogPath),
                                             static_cast<uint32_t>(vendor), static_cast<uint32_t>(product),
                                             static_cast<uint32_t>(ordinal));
    if (!line->open())
        return nullptr;
    return line;
}

} // namespace tolvekio
