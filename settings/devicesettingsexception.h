#pragma once
// Format errors of an invariants stream. A stream that ends early raises the byte reader's
// tolvekio::StreamEndException instead (SettingsStreamEnd, which says where).
//
// Each text says which chunk and why ("chunk FPGA ends inside its payload"); the caller adds the
// file and the medium it was read from.

#include "tolvekio/bytereader.h"

#include <cstdint>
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
    explicit InvalidChecksum(const std::string& why) : DeviceSettingsException(why) {}
};

// The stream ends inside a chunk, or a payload is shorter than its kind reads: the byte reader's
// error, with the place in its text.
class SettingsStreamEnd : public tolvekio::StreamEndException {
public:
    explicit SettingsStreamEnd(std::string why) : m_why(std::move(why)) {}
    const char* what() const noexcept override { return m_why.c_str(); }

private:
    std::string m_why;
};

// How the texts name a chunk: its tag's four characters as the file spells them ("FPGA", "ID"
// without its trailing blanks), or the tag in hexadecimal when they are not printable.
std::string chunkTagName(uint32_t tag);
