#include "tolvekio/usb/libusbline.h"

#include "log/log.h"
#include "tolvekio/dumpbytes.h"
#include "tolvekio/exceptions.h"
#include "tolvekio/tracesink.h"
#include "tolvekio/usb/usbsysfs.h"

#include <boost/format.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

namespace tolvekio {

namespace {
using Clock = std::chrono::steady_clock;

// libusb's name of an error code, or the code itself where libusb has none.
std::string codeName(const LibUsbEntryPoints& api, int code) {
    const char* name = api.errorName ? api.errorName(code) : nullptr;
    if (!name || std::strncmp(name, "LIBUSB_", 7) != 0)
        return std::to_string(code);
    return name;
}

// Traces the step that failed with libusb's result code ("open: -3 (LIBUSB_ERROR_ACCESS)\n").
void say(const LibUsbEntryPoints& api, const char* step, int code) {
    trace(std::string(step) + ": " + std::to_string(code) + " (" + codeName(api, code) + ")\n");
}

// libusb takes 0 as "wait for ever": the shortest wait it can be given instead.
unsigned int transferTimeout(uint32_t ms) {
    return std::max<uint32_t>(ms, 1);
}

int clampedLength(uint32_t length) {
    return static_cast<int>(std::min<uint32_t>(length, INT_MAX));
}
} // namespace

// Owns libusb's device list for one scope. Freeing it with 1 also drops the list's reference to
// each device, so a pointer taken from it is good only while the list lives, unless something
// else, such as an open handle, holds a reference. The table is kept by reference and must outlive
// the list.
struct LibUsbLine::DeviceList {
    DeviceList(const LibUsbEntryPoints& api, libusb_context* context) : api(api) {
        count = api.getDeviceList(context, &devices);
    }
    ~DeviceList() {
        if (devices)
            api.freeDeviceList(devices, 1);
    }
    const LibUsbEntryPoints& api;
    libusb_device** devices = nullptr;
    ssize_t count = 0;
};

LibUsbLine::LibUsbLine(std::shared_ptr<const LibUsbEntryPoints> api, std::shared_ptr<UsbDebugLog> debugLog,
                       uint32_t vendor, uint32_t product, uint32_t ordinal)
    : m_api(std::move(api)), m_debugLog(std::move(debugLog)), m_vendor(vendor), m_product(product),
      m_ordinal(ordinal) {
    // A failed init does not throw: the code is kept for open() to report, and the null context
    // tells the destructor to skip exit.
    m_initResult = m_api->init(&m_context);
    if (m_initResult != LIBUSB_SUCCESS)
        m_context = nullptr;
}

// The handle belongs to the context, so it has to be closed before the context goes.
LibUsbLine::~LibUsbLine() {
    close();
    if (m_context)
        m_api->exit(m_context);
}

std::string LibUsbLine::name() const {
    return (boost::format("USB device %04x:%04x:%d") % m_vendor % m_product % m_ordinal).str();
}

std::string LibUsbLine::position() const {
    std::string ids = (boost::format("%04x:%04x") % m_vendor % m_product).str();
    if (m_ports.empty())
        return ids + " (bus " + std::to_string(m_bus) + ")";
    std::string ports;
    for (size_t i = 0; i < m_ports.size(); ++i)
        ports += (i ? "." : "") + std::to_string(m_ports[i]);
    return ids + " (bus " + std::to_string(m_bus) + ", port " + ports + ")";
}

std::string LibUsbLine::inWords(int code) const {
    const std::string name = codeName(*m_api, code);
    const char* words = m_api->strError ? m_api->strError(code) : nullptr;
    // libusb has no words for a code it does not know.
    if (!words || !*words || std::strchr(words, '*'))
        return "error " + name;
    return std::string(words) + " (" + name + ")";
}

std::string LibUsbLine::libusbFailure(const char* what, int code) const {
    const std::string device = name();
    switch (code) {
    case LIBUSB_ERROR_ACCESS:
        return "no permission to open the " + device +
               ": a udev rule for its vendor gives it (the package "
               "installs one; plug the device in again after installing)";
    case LIBUSB_ERROR_BUSY:
        return "the " + device + " is in use by another program";
    case LIBUSB_ERROR_NO_DEVICE:
        return "the " + device + " was disconnected";
    default:
        break;
    }
    return std::string(what) + " the " + device + " failed: " + inWords(code);
}

std::string LibUsbLine::heldFailure(const char* what, int code, int configuration) const {
    if (code == LIBUSB_ERROR_NO_DEVICE)
        return libusbFailure(what, code);
    // "usbfs" holds an interface for a program that claimed it through libusb: another program.
    const std::string driver = usbInterfaceDriver(m_bus, m_ports, configuration, kUsbInterface);
    if (driver.empty() || driver == "usbfs")
        return libusbFailure(what, code);
    return "the " + name() + " is held by the kernel driver " + driver +
           ", which libusb could not detach: " + inWords(code);
}

bool LibUsbLine::open() {
    close();
    m_failure.clear();
    m_lost = false;
    // Without a context of its own the line would fall back on libusb's shared default one.
    if (!m_context) {
        say(*m_api, "init", m_initResult);
        m_failure = libusbFailure("starting libusb for", m_initResult);
        return false;
    }
    libusb_device* chosen = nullptr;
    {
        DeviceList list(*m_api, m_context);
        if (list.count < 1) {
            say(*m_api, "get_device_list", static_cast<int>(list.count));
            m_failure = list.count == 0
                            ? "no USB device is attached"
                            : libusbFailure("listing the USB devices to find", static_cast<int>(list.count));
            return false;
        }
        uint32_t matches = 0;
        for (ssize_t i = 0; i < list.count && !chosen; ++i) {
            libusb_device_descriptor descriptor{};
            const int r = m_api->getDeviceDescriptor(list.devices[i], &descriptor);
            if (r != LIBUSB_SUCCESS) {
                say(*m_api, "get_device_descriptor", r);
                m_failure = libusbFailure("reading the descriptors to find", r);
                return false;
            }
            if (descriptor.idVendor != m_vendor || descriptor.idProduct != m_product)
                continue;
            if (matches == m_ordinal)
                chosen = list.devices[i];
            else
                ++matches;
        }
        if (!chosen) {
            trace("Device not found\n");
            m_failure = matches == 0
                            ? (boost::format("no USB device with vendor id %04x and product id %04x is "
                                             "attached") %
                               m_vendor % m_product)
                                  .str()
                            : (boost::format("no %s is attached (N counts the devices with these ids "
                                             "from 0; %d %s attached)") %
                               name() % matches % (matches == 1 ? "is" : "are"))
                                  .str();
            return false;
        }
        m_bus = m_api->getBusNumber(chosen);
        uint8_t ports[8] = {}; // USB allows a depth of 7
        const int depth = m_api->getPortNumbers(chosen, ports, static_cast<int>(sizeof ports));
        m_ports.assign(ports, ports + std::clamp(depth, 0, static_cast<int>(sizeof ports)));
        const int r = m_api->open(chosen, &m_handle);
        if (r != LIBUSB_SUCCESS) {
            m_handle = nullptr;
            say(*m_api, "open", r);
            m_failure = libusbFailure("opening", r);
            return false;
        }
    } // the open handle keeps its own reference to the device

    // Where libusb cannot detach a kernel driver (not on every system) the claim below says so.
    m_api->setAutoDetachKernelDriver(m_handle, 1);

    int configuration = 0;
    int r = m_api->getConfiguration(m_handle, &configuration);
    if (r < 0) {
        say(*m_api, "get_configuration", r);
        m_failure = libusbFailure("configuring", r);
        close();
        return false;
    }
    r = m_api->setConfiguration(m_handle, kUsbConfiguration);
    // Selecting the configuration already set resets it, which the kernel refuses while a driver
    // holds an interface: claiming detaches that driver, so the line goes on without the reset.
    if (r < 0 && !(r == LIBUSB_ERROR_BUSY && configuration == kUsbConfiguration)) {
        say(*m_api, "set_configuration", r);
        m_failure = heldFailure("configuring", r, configuration);
        close();
        return false;
    }
    r = m_api->claimInterface(m_handle, kUsbInterface);
    if (r < 0) {
        m_debugLog->write("claim_interface", r);
        m_failure = heldFailure("claiming the interface of", r, kUsbConfiguration);
        close();
        return false;
    }
    m_debugLog->write("claimed_interface", r);
    m_claimed = true;
    r = drainInput();
    if (r < 0) {
        say(*m_api, "drain", r);
        m_failure = libusbFailure("emptying the input of", r);
        close();
        return false;
    }
    m_open = true;
    return true;
}

int LibUsbLine::drainInput() {
    // Whole packets of the bulk endpoint, so no packet is ever cut.
    uint8_t scratch[4096];
    uint32_t discarded = 0;
    int clears = 0;
    int r = LIBUSB_SUCCESS;
    while (discarded < kUsbDrainLimitBytes) {
        int transferred = 0;
        r = m_api->bulkTransfer(m_handle, kUsbEndpointIn, scratch, static_cast<int>(sizeof scratch),
                                &transferred, transferTimeout(kUsbDrainQuietMs));
        discarded += static_cast<uint32_t>(std::max(transferred, 0));
        if (r == LIBUSB_ERROR_TIMEOUT) {
            r = LIBUSB_SUCCESS;
            break;
        }
        // A halt an interrupted session left is lifted here rather than by the first request.
        if (r == LIBUSB_ERROR_PIPE && clears < kUsbHaltClearLimit) {
            ++clears;
            r = m_api->clearHalt(m_handle, kUsbEndpointIn);
            if (r < 0)
                break;
            continue;
        }
        if (r != LIBUSB_SUCCESS)
            break;
    }
    if (discarded > 0)
        trace("Discarded " + std::to_string(discarded) + " stale bytes from the " + name() + "\n");
    return r;
}

// Releases the interface while the handle is still valid, then closes the handle. Resetting the
// members makes a second call do nothing.
void LibUsbLine::close() {
    if (m_claimed && m_handle)
        m_api->releaseInterface(m_handle, kUsbInterface);
    m_claimed = false;
    if (m_handle)
        m_api->close(m_handle);
    m_handle = nullptr;
    m_open = false;
}

void LibUsbLine::throwTransferError(const char* doing, int code) {
    if (code == LIBUSB_ERROR_NO_DEVICE) {
        m_lost = true;
        throw IoLineError("The USB device " + position() + " was disconnected");
    }
    throw IoLineError(std::string(doing) + " the USB device " + position() + " failed: " + inWords(code));
}

void LibUsbLine::clearHaltFor(unsigned char endpoint, int& clears, const char* doing) {
    const std::string endpointName = (boost::format("endpoint 0x%02x") % static_cast<int>(endpoint)).str();
    if (clears >= kUsbHaltClearLimit)
        throw IoLineError(std::string(doing) + " the USB device " + position() + " failed: its " +
                          endpointName + " halted again after " + std::to_string(clears) + " clears");
    ++clears;
    const int r = m_api->clearHalt(m_handle, endpoint);
    if (r == LIBUSB_ERROR_NO_DEVICE)
        throwTransferError(doing, r);
    if (r < 0)
        throw IoLineError("Clearing the halted " + endpointName + " of the USB device " + position() +
                          " failed: " + inWords(r));
    // Rare and worth seeing in the log, at any level.
    trace("Cleared a halt of " + endpointName + " of the USB device " + position() + "\n");
}

// A bulk endpoint gives no count of waiting bytes without a transfer, so the answer is -1 whether
// the line is open or not.
int32_t LibUsbLine::bytesAvailable() {
    return -1;
}

int32_t LibUsbLine::write(const uint8_t* bytes, uint32_t length) {
    // One trace per request is detail: the log keeps it at debug level only.
    if (logLevelEnabled(LOG_DEBUG))
        trace("write\n");
    if (length > 0)
        dumpBytes(bytes, clampedLength(length));
    if (m_lost)
        throwTransferError("Writing to", LIBUSB_ERROR_NO_DEVICE);
    if (!m_open)
        throw IoLineError("The " + name() + " is not open" + (m_failure.empty() ? "" : ": " + m_failure));
    const uint32_t total = static_cast<uint32_t>(clampedLength(length));
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(transferTimeout(m_timeoutMs));
    uint32_t done = 0;
    int clears = 0;
    // Sent in slices of the time-out, so a cancel or a device that stopped taking bytes is seen within
    // one; what a slice moved before it ran out counts, and the rest follows in the next.
    while (done < total && !m_cancelled) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        const uint32_t slice = std::min<uint32_t>(static_cast<uint32_t>(left), kLineReadWaitMs);
        int transferred = 0;
        const int r =
            m_api->bulkTransfer(m_handle, kUsbEndpointOut, const_cast<uint8_t*>(bytes + done),
                                static_cast<int>(total - done), &transferred, transferTimeout(slice));
        done += static_cast<uint32_t>(std::clamp(transferred, 0, static_cast<int>(total - done)));
        if (r == LIBUSB_SUCCESS) {
            if (transferred <= 0)
                break; // nothing moved although libusb says done: do not spin on it
            continue;
        }
        if (r == LIBUSB_ERROR_TIMEOUT)
            continue;
        if (r == LIBUSB_ERROR_PIPE) {
            clearHaltFor(kUsbEndpointOut, clears, "Writing to");
            continue;
        }
        throwTransferError("Writing to", r);
    }
    return static_cast<int32_t>(done);
}

int32_t LibUsbLine::read(uint8_t* buffer, uint32_t capacity) {
    if (m_lost)
        throwTransferError("Reading from", LIBUSB_ERROR_NO_DEVICE);
    if (!m_open)
        throw IoLineError("The " + name() + " is not open" + (m_failure.empty() ? "" : ": " + m_failure));
    const int room = clampedLength(capacity);
    const uint32_t waitMs = std::min(m_timeoutMs, kLineReadWaitMs);
    int clears = 0;
    while (!m_cancelled) {
        int transferred = 0;
        const int r = m_api->bulkTransfer(m_handle, kUsbEndpointIn, buffer, room, &transferred,
                                          transferTimeout(waitMs));
        const int32_t got = std::clamp(transferred, 0, room);
        // Bytes that arrived before a time-out are data like any other: dropping them would lose part
        // of a frame.
        if (r == LIBUSB_SUCCESS || r == LIBUSB_ERROR_TIMEOUT)
            return got;
        if (r == LIBUSB_ERROR_PIPE) {
            clearHaltFor(kUsbEndpointIn, clears, "Reading from");
            if (got > 0)
                return got;
            continue;
        }
        throwTransferError("Reading from", r);
    }
    return 0;
}

// Searches for the device afresh with the same ids and ordinal, so it can be found again after
// being plugged back in; the libusb context is kept.
bool LibUsbLine::reopen() {
    return open();
}

// Bulk transfers have no bit rate to set, so any value is accepted and ignored.
bool LibUsbLine::setSpeed(uint32_t) {
    return true;
}

// Takes effect with the next transfer. Writes use the whole value, with 0 becoming 1 ms; reads are
// also capped by kLineReadWaitMs.
void LibUsbLine::setTimeout(uint32_t timeoutMs) {
    m_timeoutMs = timeoutMs;
}

} // namespace tolvekio
