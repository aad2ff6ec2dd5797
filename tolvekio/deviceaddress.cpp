/*
 * Turns the operator's address text into a checked DeviceAddress, and turns that back into the one
 * string form used to open a line. Both parsers trim blanks, split the text at its prefix or
 * colons and hand each piece to the small validators, which report success as a bool. An address
 * is returned only when all its pieces pass; otherwise the partly filled object is dropped and the
 * optional error text quotes the input as it was given, untrimmed. Fields that the chosen scheme
 * doesn't use keep their defaults, which equality relies on.
 */
#include "tolvekio/deviceaddress.h"

#include "log/product.h"

#include <boost/format.hpp>

#include <cctype>
#include <limits>

namespace tolvekio {

namespace {

constexpr int32_t kMaxComPort = 255;
constexpr size_t kMaxHostLength = 253; // the longest DNS name
constexpr size_t kMaxSerialLength = 64;
// Four digits fill 16 bits exactly, so hexId can narrow its sum without losing anything.
constexpr size_t kMaxHexIdDigits = 4;
constexpr size_t kShownTextLength = 80; // an address quoted in an error is cut after this

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    // The cast matters: a plain char may be negative, and the <cctype> functions are undefined for
    // negative values other than EOF.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool isAlphanumeric(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Case-sensitive. `rest` is written only on a match, so parse can try one prefix after another
// with the same variable; a text shorter than the prefix simply doesn't match.
bool startsWith(const std::string& text, const char* prefix, std::string& rest) {
    const std::string p(prefix);
    if (text.compare(0, p.size(), p) != 0)
        return false;
    rest = text.substr(p.size());
    return true;
}

// Decimal digits only (no sign, no blanks) whose value is at most `max`.
bool decimal(const std::string& digits, uint64_t max, uint64_t& value) {
    if (digits.empty())
        return false;
    value = 0;
    for (char c : digits) {
        if (!isDigit(c))
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so the value is at most `max` before the next multiplication
        // and can't wrap for the limits used here. With max 65535, "65536" reaches 6553, then
        // 65536, and is refused.
        if (value > max)
            return false;
    }
    return true;
}

// One to four hexadecimal digits.
bool hexId(const std::string& digits, uint16_t& value) {
    if (digits.empty() || digits.size() > kMaxHexIdDigits)
        return false;
    unsigned v = 0;
    for (char c : digits) {
        if (!isHexDigit(c))
            return false;
        // Either letter case works: "1A" gives 1, then 1 * 16 + 10 = 26.
        v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                               ? c - '0'
                                               : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    value = static_cast<uint16_t>(v);
    return true;
}

// A host name or dotted IPv4 address: letters, digits, '.', '-' and '_', not beginning with '-'
// (which getaddrinfo would not take as a name either).
bool validHost(const std::string& host) {
    if (host.empty() || host.size() > kMaxHostLength || host.front() == '-')
        return false;
    for (char c : host) {
        if (!isAlphanumeric(c) && c != '.' && c != '-' && c != '_')
            return false;
    }
    return true;
}

// Port 0 is refused, and `port` is left untouched on failure.
bool validPort(const std::string& digits, uint16_t& port) {
    uint64_t value = 0;
    if (!decimal(digits, std::numeric_limits<uint16_t>::max(), value) || value == 0)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// The text as an error quotes it: cut when long, control characters as '?'.
std::string shown(const std::string& text) {
    std::string out;
    for (char c : text.substr(0, kShownTextLength))
        out.push_back(std::iscntrl(static_cast<unsigned char>(c)) ? '?' : c);
    if (text.size() > kShownTextLength)
        out += "...";
    return out;
}

} // namespace

std::string DeviceAddress::invalidText(const std::string& text) {
    return "Invalid address \"" + shown(text) +
           "\": addresses look like uart://COM3 (COM1 to COM255), tlmx://HOST:PORT, ftdi://SERIAL or "
           "usb://VENDOR:PRODUCT:N (hexadecimal ids, N counting from 0)";
}

std::string DeviceAddress::invalidRemoteText(const std::string& text) {
    return "Invalid remote address \"" + shown(text) +
           "\": a remote address is HOST or HOST:PORT (a host name or IPv4 address, and a port from 1 to "
           "65535; " +
           std::to_string(product::kRemotePort) + " when none is given)";
}

std::optional<DeviceAddress> DeviceAddress::parse(const std::string& text, std::string* error) {
    const std::string t = trimmed(text);
    DeviceAddress a;
    std::string rest;
    bool ok = false;
    if (startsWith(t, "uart://COM", rest)) {
        uint64_t port = 0;
        ok = decimal(rest, kMaxComPort, port) && port >= 1;
        a.m_scheme = Scheme::Uart;
        a.m_comPort = static_cast<int32_t>(port);
    } else if (startsWith(t, "tlmx://", rest)) {
        // The port follows the last ':', as the TCP transport reads it.
        const size_t colon = rest.rfind(':');
        a.m_scheme = Scheme::Tlmx;
        // The colon test must come first, since npos + 1 wraps to 0 and would read the whole text
        // as a port. A second colon ends up in the host part, where validHost refuses it.
        ok = colon != std::string::npos && validHost(rest.substr(0, colon)) &&
             validPort(rest.substr(colon + 1), a.m_port);
        if (ok)
            a.m_host = rest.substr(0, colon);
    } else if (startsWith(t, "ftdi://", rest)) {
        a.m_scheme = Scheme::Ftdi;
        // The loop below accepts an empty serial, so emptiness is refused here.
        ok = !rest.empty() && rest.size() <= kMaxSerialLength;
        for (char c : rest)
            ok = ok && isAlphanumeric(c);
        a.m_serial = rest;
    } else if (startsWith(t, "usb://", rest)) {
        a.m_scheme = Scheme::Usb;
        const size_t first = rest.find(':');
        // Searches on only if a first colon was found; npos + 1 would restart at the beginning.
        const size_t second = first == std::string::npos ? first : rest.find(':', first + 1);
        uint64_t ordinal = 0;
        // For "6666:1:0" the colons are at 4 and 6, giving vendor "6666", product "1" and ordinal
        // "0".
        ok = second != std::string::npos && hexId(rest.substr(0, first), a.m_vendorId) &&
             hexId(rest.substr(first + 1, second - first - 1), a.m_productId) &&
             decimal(rest.substr(second + 1), std::numeric_limits<int32_t>::max(), ordinal);
        a.m_ordinal = static_cast<uint32_t>(ordinal);
    }
    // A text with none of the prefixes also arrives here with `ok` still false.
    if (!ok) {
        if (error)
            *error = invalidText(text);
        return std::nullopt;
    }
    return a;
}

std::optional<DeviceAddress> DeviceAddress::parseRemote(const std::string& text, std::string* error) {
    const std::string t = trimmed(text);
    DeviceAddress a;
    a.m_scheme = Scheme::Tlmx;
    // Set beforehand, so it stands when the text has no colon.
    a.m_port = static_cast<uint16_t>(product::kRemotePort);
    const size_t colon = t.find(':');
    // Without a colon the count is npos, which takes the whole text as the host.
    a.m_host = t.substr(0, colon);
    const bool ok =
        validHost(a.m_host) && (colon == std::string::npos || validPort(t.substr(colon + 1), a.m_port));
    if (!ok) {
        if (error)
            *error = invalidRemoteText(text);
        return std::nullopt;
    }
    return a;
}

std::string DeviceAddress::lineAddress() const {
    switch (m_scheme) {
    case Scheme::Uart:
        return "uart://COM" + std::to_string(m_comPort);
    case Scheme::Tlmx:
        return "tlmx://" + m_host + ":" + std::to_string(m_port);
    case Scheme::Ftdi:
        return "ftdi://" + m_serial;
    case Scheme::Usb:
        return (boost::format("usb://%04x:%04x:%d") % m_vendorId % m_productId % m_ordinal).str();
    }
    return std::string();
}

bool DeviceAddress::operator==(const DeviceAddress& other) const {
    return m_scheme == other.m_scheme && m_comPort == other.m_comPort && m_host == other.m_host &&
           m_port == other.m_port && m_serial == other.m_serial && m_vendorId == other.m_vendorId &&
           m_productId == other.m_productId && m_ordinal == other.m_ordinal;
}

} // namespace tolvekio
