#pragma once
// A read-back compared with the image it should hold as it arrives, a block at a time: neither is
// ever held whole, so a verify costs the same memory for any image size.

#include "bundle/bytesource.h"
#include "storage/bytesink.h"
#include "storage/fileentry.h"
#include "storage/filesystem.h"

#include <cstdint>
#include <istream>
#include <memory>
#include <vector>

class ImageComparison : public ByteSink {
public:
    explicit ImageComparison(const ByteSource& image);

    // Compares the next bytes read back with the image's next bytes. A damaged image member throws
    // ByteSourceError.
    void take(const uint8_t* data, size_t size) override;

    // Whether everything taken so far matched the image's bytes at the same offsets (bytes past the
    // image's end never match).
    bool matched() const { return m_matched; }
    // How many bytes were taken.
    uint64_t taken() const { return m_taken; }
    // matched(), and as many bytes taken as the image holds.
    bool same() const;

private:
    ByteSource m_image;
    std::unique_ptr<std::istream> m_stream;
    std::vector<char> m_buffer;
    uint64_t m_taken = 0;
    bool m_matched = true;
};

// readListedFile (connectedunit.h) into `sink`: nothing for an entry of size 0, and a read of another
// size than listed a FilesystemException naming both sizes (after the sink has taken what was read).
void readListedFileTo(Filesystem& fs, const FileEntry& entry, ByteSink& sink);
