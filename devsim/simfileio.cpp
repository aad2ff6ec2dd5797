/*
 * Saves and loads the simulator's state files and encodes their variable-length fields. A save
 * goes to a temporary file, which takes over the real name once its bytes are flushed. A load
 * collects the file in chunks under a size bound. The field helpers work on a byte writer or
 * reader and open no file themselves.
 */
#include "devsim/simfileio.h"

#include "devsim/simstate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace devsim {

void writeStateBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::string tmpl = path + ".XXXXXX";
    // mkostemp writes the chosen name over the X's, so it needs a writable, zero-terminated copy.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC); // created with mode 0600
    if (fd < 0)
        throw StateFileException("cannot write state file " + path + ": " + std::strerror(errno));
    const std::string tmp(name.data());
    size_t done = 0;
    bool ok = true;
    int err = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A short write advances done and the loop sends the rest.
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (!(n < 0 && errno == EINTR))
            ok = false, err = errno;
    }
    if (ok && ::fsync(fd) != 0)
        ok = false, err = errno;
    ::close(fd);
    // Must follow fsync: renamed earlier, the path could name a file whose data never reached the
    // disk.
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0)
        ok = false, err = errno;
    // err was saved at the failing call, since close and unlink may change errno.
    if (!ok) {
        ::unlink(tmp.c_str());
        throw StateFileException("cannot write state file " + path + ": " + std::strerror(err));
    }
}

std::vector<uint8_t> readStateBytes(const std::string& path, uint64_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw StateFileException("cannot read state file " + path + ": " + std::strerror(errno));
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            throw StateFileException("cannot read state file " + path + ": " + std::strerror(e));
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), buf, buf + n);
        // Checked after each chunk, so the buffer passes maxBytes by at most 64 KiB.
        if (bytes.size() > maxBytes) {
            ::close(fd);
            throw StateFileException("state file " + path + " is too large");
        }
    }
    ::close(fd);
    return bytes;
}

void writeBlob(tolvekio::ByteWriter& w, const std::vector<uint8_t>& bytes) {
    w.writeU32(static_cast<uint32_t>(bytes.size()));
    w.writeBytes(bytes);
}

void writeString(tolvekio::ByteWriter& w, const std::string& s) {
    writeBlob(w, std::vector<uint8_t>(s.begin(), s.end()));
}

std::vector<uint8_t> readBlob(tolvekio::ByteReader& r, uint64_t limit, const char* what) {
    const uint32_t n = r.readU32();
    // Tested before reading, so a damaged length cannot demand a huge buffer.
    if (n > limit || n > r.remaining())
        throw StateFileException(std::string("state file: ") + what + " is longer than the file allows");
    return r.readBytes(n);
}

} // namespace devsim
