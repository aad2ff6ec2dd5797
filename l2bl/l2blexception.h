#pragma once
// Error of the bootloader layer. The driver itself never throws it; it is the base of the file
// systems' FilesystemException, so callers can catch both with one handler.

#include <stdexcept>
#include <string>

class L2blException : public std::runtime_error {
public:
    explicit L2blException(const std::string& what) : std::runtime_error(what) {}
};
