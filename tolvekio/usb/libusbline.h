#pragma once
// A byte line over a device's USB bulk endpoints through libusb: one bulk transfer per read or
// write, configuration 1, interface 0, IN endpoint 0x81, OUT endpoint 0x02.

#include "tolvekio/ioline.h"
#include "tolvekio/usb/libusbentrypoints.h"
#include "tolvekio/usb/usbdebuglog.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace tolvekio {

constexpr uint32_t kUsbDefaultTimeoutMs = 1000;
constexpr int kUsbConfiguration = 1;
constexpr int kUsbInterface = 0;
constexpr unsigned char kUsbEndpointIn = 0x81;
constexpr unsigned char kUsbEndpointOut = 0x02;
// How often one read or write clears a halted endpoint and repeats before it gives up.
constexpr int kUsbHaltClearLimit = 3;
// Opening reads the IN endpoint until it stays quiet this long: what an interrupted session left
// there is never taken for an answer.
constexpr uint32_t kUsbDrainQuietMs = 20;
// A device that keeps sending is not drained for ever: the open goes on after this much.
constexpr uint32_t kUsbDrainLimitBytes = 64 * 1024;

class LibUsbLine : public IoLine {
public:
    // Creates the line's own libusb context; opens nothing yet. The line takes the `ordinal`-th
    // attached device (from 0, in libusb's list order) whose vendor and product ids are the given ones.
    LibUsbLine(std::shared_ptr<const LibUsbEntryPoints> api, std::shared_ptr<UsbDebugLog> debugLog,
               uint32_t vendor, uint32_t product, uint32_t ordinal);
    // Releases the interface (a kernel driver detached for it is bound again), closes the device and
    // ends the context.
    ~LibUsbLine() override;

    // Finds, opens and configures the device, claims interface 0 (detaching a kernel driver bound
    // to it where libusb can) and discards whatever the IN endpoint still holds (reading it until
    // it is quiet for kUsbDrainQuietMs). Blocks for that drain, normally kUsbDrainQuietMs. On
    // failure traces the step that failed ("Device not found", "open: -3 (LIBUSB_ERROR_ACCESS)",
    // ...), keeps why in failure() and returns false.
    bool open();
    // Why the last open() failed, in the operator's words ("no USB device 6666:0001:2 is attached
    // ...", "the USB device 6666:0001:0 is held by the kernel driver cdc_acm, ..."); empty after a
    // success.
    const std::string& failure() const { return m_failure; }

    int32_t bytesAvailable() override; // always -1: USB cannot tell
    // At debug level traces "write" and the bytes, then sends them with bulk transfers out, waiting
    // up to the line's time-out in all (in slices of kLineReadWaitMs, so a cancel is seen within
    // one). A halted endpoint is cleared and the rest sent again, up to kUsbHaltClearLimit times.
    // Returns the count the device took (also when the time-out cut the sending short); 0 once
    // cancelled. Throws IoLineError "The USB device 6666:0001 (bus 1, port 3) was disconnected" when
    // the device is gone, and a text naming the device and libusb's error in words on any other
    // failure.
    int32_t write(const uint8_t* bytes, uint32_t length) override;
    // One bulk transfer in, waiting up to the line's time-out capped at kLineReadWaitMs; a halted
    // endpoint is cleared and the transfer repeated, up to kUsbHaltClearLimit times. Returns the count
    // received, 0 when nothing came or once cancelled. Throws IoLineError as write() does.
    int32_t read(uint8_t* buffer, uint32_t capacity) override;
    // Closes the device if open and runs the open procedure again.
    bool reopen() override;
    bool setSpeed(uint32_t bitsPerSecond) override; // nothing to set on USB
    // Sets the bulk-transfer time-out in milliseconds.
    void setTimeout(uint32_t timeoutMs) override;
    // From any thread: a read or write under way returns within kLineReadWaitMs, every later one at
    // once (the packet channel above is done with the line by then).
    void cancel() override { m_cancelled = true; }
    bool readWaitsForInput() const override { return true; }
    // False while not open and once the device was found disconnected. Never blocks.
    bool isOpen() override { return m_open && !m_lost; }

private:
    void close();
    // "USB device 6666:0001:0", as the address names it.
    std::string name() const;
    // "6666:0001 (bus 1, port 3)": where the opened device sits, so texts tell twins apart.
    std::string position() const;
    // libusb's `code` in words: "Input/Output Error (LIBUSB_ERROR_IO)".
    std::string inWords(int code) const;
    // Why `what` (a step: "opening") the device failed with libusb's `code`.
    std::string libusbFailure(const char* what, int code) const;
    // The same for a step refused because the interface is held: names the kernel driver that
    // holds interface 0 of `configuration`, if sysfs knows one.
    std::string heldFailure(const char* what, int code, int configuration) const;
    // Reads the IN endpoint until it is quiet; a libusb error code when it fails, else 0.
    int drainInput();
    // Lifts a halt of `endpoint` for a transfer that met it the `clears`-th time. Throws
    // IoLineError when the limit is reached or the clearing fails.
    void clearHaltFor(unsigned char endpoint, int& clears, const char* doing);
    // Throws the IoLineError for a transfer (`doing`: "Writing to") that failed with `code`.
    [[noreturn]] void throwTransferError(const char* doing, int code);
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
    uint8_t m_bus = 0;
    std::vector<uint8_t> m_ports; // the port path from the root hub, once a device was chosen
    bool m_open = false;
    bool m_claimed = false;
    bool m_lost = false; // a transfer found the device disconnected
    std::atomic<bool> m_cancelled{false};
    std::string m_failure;
};

} // namespace tolvekio
