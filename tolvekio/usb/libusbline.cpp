/*
 * Moves bytes to and from one USB device through bulk transfers, finding the device by vendor id,
 * product id and its position among devices sharing both. The constructor creates a libusb
 * context, and open() then searches, opens, configures and claims in that order, leaving a
 * readable reason in m_failure when a step fails. close() undoes whatever part of this was
 * reached, so open(), its later failure paths and the destructor all rely on it. Transfers need
 * m_open and throw IoLineError without it.
 */
#include "tolvekio/usb/libusbline.h"

#include "tolvekio/dumpbytes.h"
#include "tolvekio/exceptions.h"
#include "tolvekio/tracesink.h"

#include <boost/format.hpp>

#include <algorithm>
#include <climits>
#include <string>

namespace tolvekio {

namespace {
// Traces the step that failed with libusb's result code ("open: -3\n").
void say(const char* step, int code) {
    trace(std::string(step) + ": " + std::to_string(code) + "\n");
}

// libusb takes 0 as "wait for ever": the shortest wait it can be given instead.
unsigned int transferTimeout(uint32_t ms) {
    return std::max<uint32_t>(ms, 1);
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

// Three codes get a text of their own, in which `what` plays no part. Others combine it with the
// device and the code's name, as in "opening the USB device 1234:5678:0 failed: LIBUSB_ERROR_IO";
// without a name the number is used.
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
    const char* codeName = m_api->errorName ? m_api->errorName(code) : nullptr;
    return std::string(what) + " the " + device + " failed: " + (codeName ? codeName : std::to_string(code));
}

bool LibUsbLine::open() {
    // Starting from the closed state lets reopen() simply call open() and keeps an earlier handle
    // from leaking.
    close();
    m_failure.clear();
    // Without a context of its own the line would fall back on libusb's shared default one.
    if (!m_context) {
        say("init", m_initResult);
        m_failure = libusbFailure("starting libusb for", m_initResult);
        return false;
    }
    libusb_device* chosen = nullptr;
    {
        DeviceList list(*m_api, m_context);
        // A negative count is a libusb error code; 0 means the list is empty.
        if (list.count < 1) {
            say("get_device_list", static_cast<int>(list.count));
            m_failure = list.count == 0
                            ? "no USB device is attached"
                            : libusbFailure("listing the USB devices to find", static_cast<int>(list.count));
            return false;
        }
        // Counts the matching devices passed over so far. For ordinal 1 the first match raises it
        // to 1 and the second is chosen. When nothing is chosen it is the total of matching
        // devices, which the failure text uses.
        uint32_t matches = 0;
        for (ssize_t i = 0; i < list.count && !chosen; ++i) {
            libusb_device_descriptor descriptor{};
            const int r = m_api->getDeviceDescriptor(list.devices[i], &descriptor);
            // Going on past an unreadable device could shift the count that m_ordinal is compared
            // with, so the search ends here.
            if (r != LIBUSB_SUCCESS) {
                say("get_device_descriptor", r);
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
            // With one matching device attached and ordinal 2 asked for, the second text applies
            // and says "1 is attached".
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
        // This must happen while the list is in scope, since the list's reference is what keeps
        // the chosen device valid until the handle has its own.
        const int r = m_api->open(chosen, &m_handle);
        if (r != LIBUSB_SUCCESS) {
            m_handle = nullptr;
            say("open", r);
            m_failure = libusbFailure("opening", r);
            return false;
        }
    } // the open handle keeps its own reference to the device

    int configuration = 0;
    // Only a failure matters here; the configuration is set below whatever value was read.
    int r = m_api->getConfiguration(m_handle, &configuration);
    if (r < 0) {
        say("get_configuration", r);
        m_failure = libusbFailure("configuring", r);
        close();
        return false;
    }
    // Has to come before the claim: libusb refuses to change the configuration while an interface
    // is claimed.
    r = m_api->setConfiguration(m_handle, kUsbConfiguration);
    if (r < 0) {
        say("set_configuration", r);
        m_failure = libusbFailure("configuring", r);
        close();
        return false;
    }
    r = m_api->claimInterface(m_handle, kUsbInterface);
    if (r < 0) {
        m_debugLog->write("claim_interface", r);
        m_failure = libusbFailure("claiming the interface of", r);
        close();
        return false;
    }
    m_debugLog->write("claimed_interface", r);
    // Set only once the claim has succeeded, so close() on the failure paths above does not
    // release an interface that was never claimed.
    m_claimed = true;
    m_open = true;
    return true;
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

// A bulk endpoint gives no count of waiting bytes without a transfer, so the answer is -1 whether
// the line is open or not.
int32_t LibUsbLine::bytesAvailable() {
    return -1;
}

int32_t LibUsbLine::write(const uint8_t* bytes, uint32_t length) {
    trace("write\n");
    if (length > 0)
        dumpBytes(bytes, static_cast<int32_t>(std::min<uint32_t>(length, INT32_MAX)));
    // A line that is not open reports the same code as a device that has gone. The trace above is
    // written even then.
    if (!m_open)
        throw IoLineError("LibUsbLine::write: IO Error: " + std::to_string(LIBUSB_ERROR_NO_DEVICE));
    int transferred = 0;
    // libusb takes a non-const buffer for both directions, but an OUT transfer only reads it. The
    // length is an int there, so it is clamped, and the returned count may be smaller than
    // `length`.
    const int r = m_api->bulkTransfer(m_handle, kUsbEndpointOut, const_cast<uint8_t*>(bytes),
                                      static_cast<int>(std::min<uint32_t>(length, INT_MAX)), &transferred,
                                      transferTimeout(m_timeoutMs));
    // A time-out may still have moved part of the buffer: report what the device took.
    if (r == LIBUSB_SUCCESS || r == LIBUSB_ERROR_TIMEOUT)
        return std::max(transferred, 0);
    throw IoLineError("LibUsbLine::write: IO Error: " + std::to_string(r));
}

int32_t LibUsbLine::read(uint8_t* buffer, uint32_t capacity) {
    if (!m_open)
        throw IoLineError("LibUsbLine::read: IO Error: " + std::to_string(LIBUSB_ERROR_NO_DEVICE));
    int transferred = 0;
    // The shorter of the two waits applies, so a long time-out set for writes does not hold up a
    // read. A time-out without bytes returns 0, which receivePacket() takes as an empty read and
    // tries again.
    const uint32_t waitMs = std::min(m_timeoutMs, kLineReadWaitMs);
    const int r = m_api->bulkTransfer(m_handle, kUsbEndpointIn, buffer,
                                      static_cast<int>(std::min<uint32_t>(capacity, INT_MAX)), &transferred,
                                      transferTimeout(waitMs));
    // Bytes that arrived before a time-out are data like any other: dropping them would lose part
    // of a frame.
    if (r == LIBUSB_SUCCESS || r == LIBUSB_ERROR_TIMEOUT)
        return std::min<int32_t>(std::max(transferred, 0),
                                 static_cast<int32_t>(std::min<uint32_t>(capacity, INT_MAX)));
    throw IoLineError("LibUsbLine::read: IO Error: " + std::to_string(r));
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

// Nothing is interrupted here. A read ends by itself within its capped wait, and StandardTlmx then
// sees its own cancel flag.
void LibUsbLine::cancel() {}

} // namespace tolvekio
