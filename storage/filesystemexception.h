#pragma once
// A file system operation failed: bad arguments, an inconsistent or full medium, or a block the
// medium refused to store.

#include "l2bl/l2blexception.h"

#include <string>

class FilesystemException : public L2blException {
public:
    explicit FilesystemException(const std::string& what) : L2blException(what) {}
};

// A block the medium would not deliver whole, or that no two reads delivered alike: nothing is
// known of what the medium holds there. Never a sign that it holds something else.
class UnreadableBlockException : public FilesystemException {
public:
    explicit UnreadableBlockException(const std::string& what) : FilesystemException(what) {}
};
