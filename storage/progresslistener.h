#pragma once
// Told about the bytes written while a file system writes a file.

#include <cstdint>

class ProgressListener {
public:
    virtual ~ProgressListener() = default;

    // Called on the writing thread after each block written: `done` bytes of `total` so far.
    // Must not throw.
    virtual void onProgress(int32_t done, int32_t total) = 0;
};
