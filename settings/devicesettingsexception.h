#pragma once
// Format errors of an invariants stream. A stream that ends early raises the byte reader's
// tolvekio::StreamEndException instead.

#include <stdexcept>
#include <string>

class DeviceSettingsException : public std::runtime_error {
public:
    explicit DeviceSettingsException(const std::string& message) : std::runtime_error(message) {}
};

// A payload whose byte sum does not match its header's checksum byte.
class InvalidChecksum : public DeviceSettingsException {
public:
    InvalidChecksum() : DeviceSettingsException("Settings file checksum mismatch") {}
};
