#include "tolvekio/usb/libusbline.h"

#include "tolvekio/dumpbytes.h"
#include "tolvekio/exceptions.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

namespace tolvekio {

namespace {
void say(const char* format, int code) {
    std::printf(format, code);
    std::fflush(stdout);
}

// libusb takes 0 as "wait for ever": the shortest wait it can be given instead.
unsigned int transferTimeout(uint32_t ms) {
    return std::max<uint32_t>(ms, 1);
}
} // namespace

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
    m_initResult = m_api->init(&m_context);
    if (m_initResult != LIBUSB_SUCCESS)
        m_context = nullptr;
}

LibUsbLine::~LibUsbLine() {
    close();
    if (m_context)
        m_api->exit(m_context);
}

bool LibUsbLine::open() {
    close();
    // Without a context of its own the line would fall back on libusb's shared default one.
    if (!m_context) {
        say("init: %d\n", m_initResult);
        return false;
    }
    libusb_device* chosen = nullptr;
    {
        DeviceList list(*m_api, m_context);
        if (list.count < 1) {
            say("get_device_list: %d\n", static_cast<int>(list.count));
            return false;
        }
        uint32_t matches = 0;
        for (ssize_t i = 0; i < list.count && !chosen; ++i) {
            libusb_device_descriptor descriptor{};
            const int r = m_api->getDeviceDescriptor(list.devices[i], &descriptor);
            if (r != LIBUSB_SUCCESS) {
                say("get_device_descriptor: %d\n", r);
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
            std::printf("Device not found\n");
            std::fflush(stdout);
            return false;
        }
        const int r = m_api->open(chosen, &m_handle);
        if (r != LIBUSB_SUCCESS) {
            m_handle = nullptr;
            say("open: %d\n", r);
            return false;
        }
    } // the open handle keeps its own reference to the device

    int configuration = 0;
    int r = m_api->getConfiguration(m_handle, &configuration);
    if (r < 0) {
        say("get_configuration: %d\n", r);
        close();
        return false;
    }
    r = m_api->setConfiguration(m_handle, kUsbConfiguration);
    if (r < 0) {
        say("set_configuration: %d\n", r);
        close();
        return false;
    }
    r = m_api->claimInterface(m_handle, kUsbInterface);
    if (r < 0) {
        m_debugLog->write("claim_interface", r);
        close();
        return false;
    }
    m_debugLog->write("claimed_interface", r);
    m_claimed = true;
    m_open = true;
    return true;
}

void LibUsbLine::close() {
    if (m_claimed && m_handle)
        m_api->releaseInterface(m_handle, kUsbInterface);
    m_claimed = false;
    if (m_handle)
        m_api->close(m_handle);
    m_handle = nullptr;
    m_open = false;
}

int32_t LibUsbLine::bytesAvailable() {
    return -1;
}

int32_t LibUsbLine::write(const uint8_t* bytes, uint32_t length) {
    std::printf("write\n");
    if (length > 0)
        dumpBytes(bytes, static_cast<int32_t>(std::min<uint32_t>(length, INT32_MAX)));
    std::fflush(stdout);
    if (!m_open)
        throw IoLineError("LibUsbLine::write: IO Error: " + std::to_string(LIBUSB_ERROR_NO_DEVICE));
    int transferred = 0;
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

bool LibUsbLine::reopen() {
    return open();
}

bool LibUsbLine::setSpeed(uint32_t) {
    return true;
}

void LibUsbLine::setTimeout(uint32_t timeoutMs) {
    m_timeoutMs = timeoutMs;
}

void LibUsbLine::cancel() {}

} // namespace tolvekio
