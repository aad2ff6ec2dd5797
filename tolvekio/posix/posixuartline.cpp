#include "tolvekio/posix/posixuartline.h"

#include "log/log.h"
#include "tolvekio/exceptions.h"
#include "tolvekio/tracesink.h"

#include <linux/serial.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace tolvekio {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` until `deadline`: > 0 ready, 0 deadline passed, -1 with errno set when the
// port failed or hung up without the events (EIO then). Microsecond resolution: a read gap at
// 921600 bit/s is under 50 us.
int pollUntil(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return 0;
        const timespec ts{static_cast<time_t>(left.count() / 1000000000),
                          static_cast<long>(left.count() % 1000000000)};
        const int r = ::ppoll(&p, 1, &ts, nullptr);
        if (r < 0 && errno == EINTR)
            continue;
        if (r > 0 && (p.revents & events) == 0) {
            errno = EIO;
            return -1;
        }
        return r;
    }
}

// The errors of a port whose device is gone (a USB adapter pulled out, a hung-up terminal).
bool isGone(int error) {
    return error == 0 || error == EIO || error == ENODEV || error == ENXIO;
}

std::string groupName(gid_t gid) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->gr_name;
    return std::to_string(gid);
}

std::string userName(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return std::to_string(uid);
}

// Why a device node cannot be opened for want of permission, and what gives it: the group that may
// open it, usually dialout.
std::string noPermissionText(const std::string& port, const std::string& path) {
    // The node itself, not the COMn link that may lead to it: its group is what matters.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    const std::string node = real ? real.get() : path;
    const std::string head = "no permission to open " + node + " (" + port + ")";
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0)
        return head;
    const std::string group = groupName(st.st_gid);
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP))
        return head + ": it belongs to the group " + group + "; join it (sudo usermod -aG " + group +
               " $USER) and log in again";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return head + ": its permissions (" + mode + ", owner " + userName(st.st_uid) + ", group " + group +
           ") do not let this user open it for reading and writing";
}

// Why `path`, the device of `port`, could not be opened: `error` is the errno of open().
std::string openErrorText(const std::string& port, const std::string& path, int error) {
    switch (error) {
    case ENOENT: {
        struct stat st {};
        char target[4096];
        const ssize_t n = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)
                              ? ::readlink(path.c_str(), target, sizeof target - 1)
                              : -1;
        if (n > 0)
            return "no such port " + port + ": its link " + path + " points to " + std::string(target, n) +
                   ", which does not exist";
        return "no such port " + port + ": " + path + " does not exist";
    }
    case EACCES:
    case EPERM:
        return noPermissionText(port, path);
    case EBUSY:
        return port + " (" + path + ") is in use by another program";
    case ENXIO:
    case ENODEV:
    case EIO:
        return "no device behind " + port + " (" + path + ")";
    default:
        return "cannot open " + port + " (" + path + "): " + std::strerror(error);
    }
}

} // namespace

bool uartRateMatches(uint32_t requestedBitsPerSecond, uint32_t actualBitsPerSecond) {
    if (requestedBitsPerSecond == 0 || actualBitsPerSecond == 0)
        return false;
    const uint64_t difference = requestedBitsPerSecond > actualBitsPerSecond
                                    ? requestedBitsPerSecond - actualBitsPerSecond
                                    : actualBitsPerSecond - requestedBitsPerSecond;
    return difference * 100 <= static_cast<uint64_t>(requestedBitsPerSecond) * kUartRateTolerancePercent;
}

PosixUartLine::~PosixUartLine() {
    closePort();
}

const std::string& PosixUartLine::markLost(int error) {
    const std::string port = "Serial port COM" + std::to_string(m_port);
    m_lostText = isGone(error) ? port + " was removed" : port + " failed: " + std::strerror(error);
    return m_lostText;
}

void PosixUartLine::closePort() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool PosixUartLine::open(int32_t port, const std::string& devicePath) {
    const std::string name = "COM" + std::to_string(port);
    if (port < 1 || port > kUartMaxPort) {
        m_openFailure =
            "no such port " + name + ": serial ports are COM1 to COM" + std::to_string(kUartMaxPort);
        return false;
    }
    closePort();
    m_openFailure.clear();
    m_fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
        m_openFailure = openErrorText(name, devicePath, errno);
        return false;
    }
    // Not shared: a port another program (or line) holds is refused.
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        m_openFailure = errno == EWOULDBLOCK ? openErrorText(name, devicePath, EBUSY)
                                             : openErrorText(name, devicePath, errno);
        closePort();
        return false;
    }

    termios tio{};
    if (::tcgetattr(m_fd, &tio) != 0) {
        m_openFailure = errno == ENOTTY ? name + " (" + devicePath + ") is not a serial port"
                                        : openErrorText(name, devicePath, errno);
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
            m_openFailure = name + " (" + devicePath + ") refused the port settings: " + std::strerror(errno);
            closePort();
            return false;
        }
    }
    // DTR and RTS held inactive; a pseudo-terminal has no modem lines, so the result is ignored.
    int lines = TIOCM_DTR | TIOCM_RTS;
    (void)::ioctl(m_fd, TIOCMBIC, &lines);
    // What the port received before this open belongs to no request of ours: the answers of a session
    // that was interrupted, noise of a cable plugged in. It would be taken for the first answers.
    (void)::tcflush(m_fd, TCIFLUSH);

    m_port = port;
    m_devicePath = devicePath;
    requestLowLatency();
    m_lostText.clear();
    m_readWaitsForAll = false;
    m_readPerByteMs = kUartReadPerByteMs;
    m_readConstantMs = 0;
    m_bitRate = kUartDefaultSpeed;
    return true;
}

void PosixUartLine::requestLowLatency() {
    serial_struct serial{};
    const char* step = "TIOCGSERIAL";
    bool granted = ::ioctl(m_fd, TIOCGSERIAL, &serial) == 0;
    if (granted && (serial.flags & ASYNC_LOW_LATENCY) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        step = "TIOCSSERIAL";
        granted = ::ioctl(m_fd, TIOCSSERIAL, &serial) == 0;
    }
    const int error = errno;
    m_lowLatency = granted;
    // Not worth an operator's attention: the port works either way, only slower on some adapters.
    if (!granted && logLevelEnabled(LOG_DEBUG))
        trace("Serial port COM" + std::to_string(m_port) + " (" + m_devicePath +
              "): the driver offers no low-latency mode (" + step + ": " + std::strerror(error) + ")\n");
}

int32_t PosixUartLine::write(const uint8_t* bytes, uint32_t length) {
    if (!m_lostText.empty())
        throw IoLineError(m_lostText);
    if (m_fd < 0)
        return 0;
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<uint64_t>(kUartWritePerByteMs) * length);
    uint32_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(m_fd, bytes + done, length - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            throw IoLineError(markLost(errno));
        if (m_cancelled)
            break;
        const int ready = pollUntil(m_fd, POLLOUT, deadline);
        if (ready < 0)
            throw IoLineError(markLost(errno));
        if (ready == 0)
            break;
    }
    return static_cast<int32_t>(done);
}

int32_t PosixUartLine::read(uint8_t* buffer, uint32_t capacity) {
    if (!m_lostText.empty())
        throw IoLineError(m_lostText);
    const auto start = Clock::now();
    const auto total = start + std::chrono::milliseconds(static_cast<uint64_t>(m_readPerByteMs) * capacity +
                                                         m_readConstantMs);
    // Normally the read waits a bounded time for the first byte; after setTimeout the caller chose
    // the total.
    const auto firstByte =
        m_readWaitsForAll ? total : std::min(total, start + std::chrono::milliseconds(kLineReadWaitMs));
    if (m_fd < 0 || capacity == 0) {
        std::this_thread::sleep_until(firstByte); // a closed port is silence, not a busy loop
        return 0;
    }
    uint32_t got = 0;
    auto deadline = firstByte;
    while (got < capacity && !m_cancelled) {
        // Waits in slices so that a cancel from another thread is seen within one of them.
        const auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(kLineReadWaitMs));
        const int ready = pollUntil(m_fd, POLLIN, slice);
        if (ready == 0) {
            if (slice < deadline)
                continue;
            break; // time-out
        }
        const ssize_t n = ready > 0 ? ::read(m_fd, buffer + got, capacity - got) : -1;
        if (n > 0) {
            got += static_cast<uint32_t>(n);
            if (!m_readWaitsForAll)
                break; // one read took all that had arrived
            deadline = total;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // A non-blocking read of a working port with nothing in it says EAGAIN: 0 is a hang-up.
        const std::string& text = markLost(n == 0 ? 0 : errno);
        if (got == 0)
            throw IoLineError(text);
        break; // what came before the hang-up goes up first; the next call throws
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
    if (!m_lostText.empty())
        throw IoLineError(m_lostText);
    if (m_fd < 0 || bitsPerSecond == 0)
        return false;
    if (!setUartSpeed(m_fd, bitsPerSecond)) {
        if (isGone(errno))
            throw IoLineError(markLost(errno));
        return false;
    }
    // A driver may take a rate it cannot make and run at another: only the rate read back counts.
    errno = 0;
    const uint32_t actual = uartSpeed(m_fd);
    if (actual == 0 && errno != 0 && isGone(errno))
        throw IoLineError(markLost(errno));
    if (!uartRateMatches(bitsPerSecond, actual))
        return false;
    m_bitRate = bitsPerSecond;
    return true;
}

void PosixUartLine::setTimeout(uint32_t timeoutMs) {
    m_readWaitsForAll = true;
    m_readPerByteMs = 0;
    m_readConstantMs = timeoutMs;
}

bool PosixUartLine::isOpen() {
    if (m_fd < 0 || !m_lostText.empty())
        return false;
    pollfd p{m_fd, 0, 0};
    return ::poll(&p, 1, 0) >= 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

uint32_t PosixUartLine::speed() const {
    return m_fd >= 0 ? uartSpeed(m_fd) : 0;
}

} // namespace tolvekio
