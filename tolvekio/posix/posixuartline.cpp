#include "tolvekio/posix/posixuartline.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace tolvekio {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t msSince(Clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

int pollFor(int fd, short events, uint64_t waitMs) {
    pollfd p{fd, events, 0};
    const int timeout = static_cast<int>(std::min<uint64_t>(waitMs, 0x7FFFFFFF));
    for (;;) {
        const int r = ::poll(&p, 1, timeout);
        if (r < 0 && errno == EINTR)
            continue;
        if (r > 0 && (p.revents & events) == 0)
            return -1; // hang-up or error without data
        return r;
    }
}

} // namespace

PosixUartLine::~PosixUartLine() { closePort(); }

void PosixUartLine::closePort() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool PosixUartLine::open(int32_t port, const std::string& devicePath) {
    if (port < 1 || port > kUartMaxPort)
        return false;
    closePort();
    m_fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0)
        return false;
    // Not shared: a port another program (or line) holds is refused.
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        closePort();
        return false;
    }

    termios tio{};
    if (::tcgetattr(m_fd, &tio) != 0) {
        closePort();
        return false;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CRTSCTS);
    tio.c_cflag |= CS8 | CSTOPB | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    if (::tcsetattr(m_fd, TCSANOW, &tio) != 0) {
        ::cfsetispeed(&tio, B9600);
        ::cfsetospeed(&tio, B9600);
        if (::tcsetattr(m_fd, TCSANOW, &tio) != 0) {
            closePort();
            return false;
        }
    }
    // DTR and RTS held inactive; a pseudo-terminal has no modem lines, so the result is ignored.
    int lines = TIOCM_DTR | TIOCM_RTS;
    (void)::ioctl(m_fd, TIOCMBIC, &lines);

    m_port = port;
    m_devicePath = devicePath;
    m_readGapMs = kUartReadGapMs;
    m_readPerByteMs = kUartReadPerByteMs;
    m_readConstantMs = 0;
    return true;
}

int32_t PosixUartLine::write(const uint8_t* bytes, uint32_t length) {
    if (m_fd < 0)
        return 0;
    const auto start = Clock::now();
    const uint64_t limitMs = static_cast<uint64_t>(kUartWritePerByteMs) * length;
    uint32_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(m_fd, bytes + done, length - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
        const uint64_t elapsed = msSince(start);
        if (m_cancelled || elapsed >= limitMs)
            break;
        const uint64_t waitMs = limitMs - elapsed;
        const int ready = pollFor(m_fd, POLLOUT, std::min<uint64_t>(waitMs, kLineReadWaitMs));
        if (ready < 0 || (ready == 0 && waitMs <= kLineReadWaitMs))
            break;
    }
    return static_cast<int32_t>(done);
}

int32_t PosixUartLine::read(uint8_t* buffer, uint32_t capacity) {
    if (m_fd < 0 || capacity == 0)
        return 0;
    const auto start = Clock::now();
    const uint64_t totalMs = static_cast<uint64_t>(m_readPerByteMs) * capacity + m_readConstantMs;
    uint32_t got = 0;
    while (got < capacity && !m_cancelled) {
        const uint64_t elapsed = msSince(start);
        if (elapsed >= totalMs)
            break;
        uint64_t waitMs = totalMs - elapsed;
        if (got > 0 && m_readGapMs > 0)
            waitMs = std::min<uint64_t>(waitMs, m_readGapMs);
        // Waits in slices so that a cancel from another thread is seen within one of them.
        const int ready = pollFor(m_fd, POLLIN, std::min<uint64_t>(waitMs, kLineReadWaitMs));
        if (ready < 0)
            break; // the port failed
        if (ready == 0) {
            if (waitMs <= kLineReadWaitMs)
                break; // quiet gap or total time-out passed
            continue;
        }
        const ssize_t n = ::read(m_fd, buffer + got, capacity - got);
        if (n > 0)
            got += static_cast<uint32_t>(n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    return static_cast<int32_t>(got);
}

bool PosixUartLine::reopen() {
    if (m_port == 0)
        return false;
    closePort();
    return open(m_port, m_devicePath);
}

bool PosixUartLine::setSpeed(uint32_t bitsPerSecond) {
    return m_fd >= 0 && setUartSpeed(m_fd, bitsPerSecond);
}

void PosixUartLine::setTimeout(uint32_t timeoutMs) {
    m_readGapMs = 0;
    m_readPerByteMs = 0;
    m_readConstantMs = timeoutMs;
}

uint32_t PosixUartLine::speed() const { return m_fd >= 0 ? uartSpeed(m_fd) : 0; }

} // namespace tolvekio
