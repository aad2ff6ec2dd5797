#pragma once
// A file system operation failed: bad arguments, an inconsistent or full medium, or a block the
// medium refused to store.

#include "l2bl/l2blexception.h"

#include <string>

class FilesystemException : public L2blException {
public:
    explicit FilesystemException(const std::string& what) : L2blException(what) {}
};
