#pragma once
// The I/O library's error family. Every class carries only its message text.

#include <stdexcept>
#include <string>

namespace tolvekio {

// Common base of the library's errors; never thrown by itself.
class VarnException : public std::runtime_error {
public:
    explicit VarnException(const std::string& what) : std::runtime_error(what) {}
};

// A line's read or write failed at the transport (lost connection, device error).
class IoLineError : public VarnException {
public:
    explicit IoLineError(const std::string& what) : VarnException(what) {}
};

// The packet layer waited too long for a packet.
class TimeoutException : public VarnException {
public:
    explicit TimeoutException(const std::string& what) : VarnException(what) {}
};

// Checksum failure; frames with a bad checksum are dropped rather than reported.
class ChecksumException : public VarnException {
public:
    explicit ChecksumException(const std::string& what) : VarnException(what) {}
};

// A packet that cannot be framed (payload over 65535 bytes).
class PacketConstraintsException : public VarnException {
public:
    explicit PacketConstraintsException(const std::string& what) : VarnException(what) {}
};

} // namespace tolvekio
