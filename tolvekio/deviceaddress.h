#pragma once
// What a device address looks like: the operator's text, checked once by both front ends, and the
// address string the line manager opens, made from it. The forms:
//
//   uart://COMn              a serial port, n from 1 to 255 (leading zeros allowed)
//   tlmx://HOST:PORT         a TCP service: a host name or IPv4 address, a port from 1 to 65535
//   ftdi://SERIAL            an FTDI adapter through D2XX, by its serial number (letters and digits)
//   usb://VENDOR:PRODUCT:N   a raw USB bootloader: vendor and product id in hexadecimal (up to four
//                            digits), N the device's number among those with these ids, from 0
//
// A running device's remote-programming service is given as HOST or HOST:PORT (the port
// product::kRemotePort when none is given) and reached as tlmx://HOST:PORT.
// Surrounding blanks are ignored; anything else outside these forms is refused with one text that
// names them.

#include <cstdint>
#include <optional>
#include <string>

namespace tolvekio {

class DeviceAddress {
public:
    enum class Scheme { Uart, Tlmx, Ftdi, Usb };

    // The address `text` names, or nullopt with invalidText(text) in `*error`.
    static std::optional<DeviceAddress> parse(const std::string& text, std::string* error = nullptr);
    // A remote device's address, HOST or HOST:PORT, or nullopt with invalidRemoteText(text) in `*error`.
    static std::optional<DeviceAddress> parseRemote(const std::string& text, std::string* error = nullptr);

    // The operator's error for a `text` that is no device address, or no remote address: the text
    // itself (quoted, cut when long, control characters shown as '?') and the forms an address takes.
    static std::string invalidText(const std::string& text);
    static std::string invalidRemoteText(const std::string& text);

    // The string the line manager opens: "uart://COM3", "tlmx://10.0.0.5:5513", "ftdi://KR0001A",
    // "usb://6666:0001:0" (ids as four lower-case hexadecimal digits, as the device list shows them).
    // Parsing it gives this address again.
    std::string lineAddress() const;

    Scheme scheme() const { return m_scheme; }
    int32_t comPort() const { return m_comPort; }          // uart: 1..255
    const std::string& host() const { return m_host; }     // tlmx
    uint16_t port() const { return m_port; }               // tlmx: 1..65535
    const std::string& serial() const { return m_serial; } // ftdi
    uint16_t vendorId() const { return m_vendorId; }       // usb
    uint16_t productId() const { return m_productId; }     // usb
    uint32_t ordinal() const { return m_ordinal; }         // usb

    bool operator==(const DeviceAddress& other) const;
    bool operator!=(const DeviceAddress& other) const { return !(*this == other); }

private:
    DeviceAddress() = default;

    Scheme m_scheme = Scheme::Uart;
    int32_t m_comPort = 0;
    std::string m_host;
    uint16_t m_port = 0;
    std::string m_serial;
    uint16_t m_vendorId = 0;
    uint16_t m_productId = 0;
    uint32_t m_ordinal = 0;
};

} // namespace tolvekio
