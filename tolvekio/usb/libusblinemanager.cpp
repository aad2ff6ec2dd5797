#include "tolvekio/usb/libusblinemanager.h"

#include "tolvekio/deviceaddress.h"
#include "tolvekio/usb/libusbline.h"

#include <boost/format.hpp>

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
    return tryCreate(address).line;
}

LineTypeManager::Creation LibUsbLineManager::tryCreate(const std::string& address) {
    Creation result;
    if (!m_ready)
        return result;
    // What a USB address looks like is decided where every address is: a field that is not a number,
    // or too large for one, is the operator's mistake, told with the forms an address takes.
    const std::optional<DeviceAddress> parsed = DeviceAddress::parse(address, &result.failure);
    if (!parsed || parsed->scheme() != DeviceAddress::Scheme::Usb) {
        if (parsed)
            result.failure = DeviceAddress::invalidText(address);
        return result;
    }
    auto line = std::make_unique<LibUsbLine>(m_api, UsbDebugLog::acquire(m_debugLogPath), parsed->vendorId(),
                                             parsed->productId(), parsed->ordinal());
    if (!line->open()) {
        result.failure = line->failure();
        return result;
    }
    result.line = std::move(line);
    return result;
}

} // namespace tolvekio
