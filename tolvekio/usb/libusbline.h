#pragma once
// A byte line over a device's USB bulk endpoints through libusb: one bulk transfer per read or
// write, configuration 1, interface 0, IN endpoint 0x81, OUT endpoint 0x02.

#include "tolvekio/ioline.h"
#include "tolvekio/usb/libusbentrypoints.h"
#include "tolvekio/usb/usbdebuglog.h"

#include <memory>
#include <string>

namespace tolvekio {

constexpr uint32_t kUsbDefaultTimeoutMs = 1000;
constexpr int kUsbConfiguration = 1;
constexpr int kUsbInterface = 0;
constexpr unsigned char kUsbEndpointIn = 0x81;
constexpr unsigned char kUsbEndpointOut = 0x02;

class LibUsbLine : public IoLine {
public:
    // Creates the line's own libusb context; opens nothing yet. The line takes the `ordinal`-th
    // attached device (from 0, in libusb's list order) whose vendor and product ids are the given ones.
    LibUsbLine(std::shared_ptr<const LibUsbEntryPoints> api, std::shared_ptr<UsbDebugLog> debugLog,
               uint32_t vendor, uint32_t product, uint32_t ordinal);
    // Releases the interface, closes the device and ends the context.
    ~LibUsbLine() override;

    // Finds, opens and configures the device and claims interface 0. On failure traces the step
    // that failed ("Device not found", "open: -3", ...), keeps why in failure() and returns false.
    bool open();
    // Why the last open() failed, in the operator's words ("no USB device 6666:0001:2 is attached
    // ...", "no permission to open the USB device 6666:0001:0: ..."); empty after a success.
    const std::string& failure() const { return m_failure; }

    int32_t bytesAvailable() override; // always -1: USB cannot tell
    // Traces "write" and the bytes on standard output, then one bulk transfer out with the line's
    // time-out. Returns the count the device took (also when the time-out cut the transfer short).
    // Throws IoLineError "LibUsbLine::write: IO Error: <code>" on any other failure.
    int32_t write(const uint8_t* bytes, uint32_t length) override;
    // One bulk transfer in, waiting up to the line's time-out capped at kLineReadWaitMs. Returns the
    // count received, 0 when nothing came. Throws IoLineError "LibUsbLine::read: IO Error: <code>"
    // on any other failure.
    int32_t read(uint8_t* buffer, uint32_t capacity) override;
    // Closes the device if open and runs the open procedure again.
    bool reopen() override;
    bool setSpeed(uint32_t bitsPerSecond) override; // nothing to set on USB
    // Sets the bulk-transfer time-out in milliseconds.
    void setTimeout(uint32_t timeoutMs) override;
    void cancel() override;
    bool readWaitsForInput() const override { return true; }

private:
    void close();
    // "USB device 6666:0001:0", as the address names it.
    std::string name() const;
    // Why `what` (a step: "opening") the device failed with libusb's `code`.
    std::string libusbFailure(const char* what, int code) const;
    // Frees a device list on every path, letting go of the devices not opened.
    struct DeviceList;

    std::shared_ptr<const LibUsbEntryPoints> m_api;
    std::shared_ptr<UsbDebugLog> m_debugLog;
    libusb_context* m_context = nullptr;
    int m_initResult = 0;
    libusb_device_handle* m_handle = nullptr;
    uint32_t m_timeoutMs = kUsbDefaultTimeoutMs;
    uint32_t m_vendor;
    uint32_t m_product;
    uint32_t m_ordinal;
    bool m_open = false;
    bool m_claimed = false;
    std::string m_failure;
};

} // namespace tolvekio
