#pragma once

#include "log/product.h"
#include "tolvekio/linetypemanager.h"
#include "tolvekio/usb/libusbentrypoints.h"
#include "tolvekio/usb/usbdebuglog.h"

#include <memory>
#include <string>

namespace tolvekio {

constexpr uint16_t kUsbVendorId = product::kUsbVendorId;

// Opens "usb://VENDOR:PRODUCT:ORDINAL" (vendor and product in hexadecimal, the ordinal in
// decimal) on a device's bulk endpoints through libusb, and lists the attached devices of vendor
// 0x6666.
class LibUsbLineManager : public LineTypeManager {
public:
    // `api` is the table of libusb calls every listing and line goes through; `debugLogPath` is
    // where the lines' usb.log goes.
    explicit LibUsbLineManager(LibUsbEntryPoints api = LibUsbEntryPoints::linked(),
                               std::string debugLogPath = kUsbDebugLogName);

    // True when every entry point is there (always, with libusb linked).
    bool init() override;
    // "usb://%04x:%04x:%d" per attached device of vendor 0x6666, in libusb's list order. The
    // ordinal counts the devices with the same vendor and product id, as the open procedure
    // does, so each listed address opens the device it names. Never throws.
    std::vector<std::string> listAddresses() override;
    // An open line, or empty when the address is not a USB address as DeviceAddress reads it (hexadecimal
    // ids of up to four digits, a decimal N) or the device cannot be opened.
    std::unique_ptr<IoLine> create(const std::string& address) override;
    bool handles(const std::string& scheme) override { return scheme == "usb"; }
    // Says why: a malformed address, no such device attached, no permission, in use, held by a kernel
    // driver that could not be detached.
    Creation tryCreate(const std::string& address) override;

private:
    std::shared_ptr<const LibUsbEntryPoints> m_api;
    std::string m_debugLogPath;
    bool m_ready = false;
};

} // namespace tolvekio
