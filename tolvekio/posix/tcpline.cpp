#include "tolvekio/posix/tcpline.h"

#include "tolvekio/exceptions.h"
#include "tolvekio/posix/tcplinemanager.h"

#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tolvekio {

namespace {
constexpr size_t kCleanedHostMax = 31;

// connect() that gives up after `timeoutMs`; the socket is left blocking again on success.
bool connectWithin(int socket, const sockaddr_in& addr, uint32_t timeoutMs) {
    const int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0)
        return false;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS)
            return false;
        pollfd p{};
        p.fd = socket;
        p.events = POLLOUT;
        int ready = 0;
        do
            ready = ::poll(&p, 1, static_cast<int>(timeoutMs));
        while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t length = sizeof error;
        if (ready != 1 || ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return false;
    }
    return ::fcntl(socket, F_SETFL, flags) == 0;
}

void setReceiveTimeout(int socket, uint32_t timeoutMs) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeoutMs / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
} // namespace

TCPLine::TCPLine(std::string host, int32_t port) : m_host(std::move(host)), m_port(port) {}

TCPLine::~TCPLine() { closeSocket(); }

void TCPLine::closeSocket() {
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
}

std::string TCPLine::cleanedNumericHost(const std::string& host) {
    std::string out;
    size_t i = 0;
    while (i < host.size()) {
        while (i < host.size() && host[i] == '0')
            ++i;
        while (i < host.size()) {
            const char c = host[i++];
            out.push_back(c);
            if (out.size() > kCleanedHostMax)
                return std::string();
            if (c == '.')
                break;
        }
    }
    return out;
}

bool TCPLine::connect() {
    m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_socket < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(m_port & 0xFFFF));

    const std::string cleaned = cleanedNumericHost(m_host);
    in_addr_t numeric = cleaned.empty() ? INADDR_NONE : ::inet_addr(cleaned.c_str());
    if (numeric != INADDR_NONE) {
        addr.sin_addr.s_addr = numeric;
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(m_host.c_str(), nullptr, &hints, &found) != 0 || !found) {
            std::printf("gethostbyname fail\n");
            std::fflush(stdout);
            closeSocket();
            return false;
        }
        addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }

    if (!connectWithin(m_socket, addr, m_connectTimeoutMs)) {
        std::printf("Can't connect\n");
        std::fflush(stdout);
        return false;
    }
    setReceiveTimeout(m_socket, kTcpReceiveTimeoutMs);
    return true;
}

int32_t TCPLine::bytesAvailable() {
    int n = 0;
    if (m_socket < 0 || ::ioctl(m_socket, FIONREAD, &n) != 0)
        return 0;
    return n;
}

int32_t TCPLine::write(const uint8_t* bytes, uint32_t length) {
    // MSG_NOSIGNAL: a peer that went away must give an error, not kill the process with SIGPIPE.
    const ssize_t sent = ::send(m_socket, bytes, length, MSG_NOSIGNAL);
    if (sent < 0)
        throw IoLineError("TCP Socket connection lost[2]: " + std::to_string(errno));
    return static_cast<int32_t>(sent);
}

int32_t TCPLine::read(uint8_t* buffer, uint32_t capacity) {
    const ssize_t got = ::recv(m_socket, buffer, capacity, 0);
    if (got == 0 && capacity > 0) {
        // An orderly close: no packet can follow, so waiting out the receive limit would only delay
        // the error.
        closeSocket();
        throw IoLineError(kTcpClosedByPeerText);
    }
    if (got >= 0)
        return static_cast<int32_t>(got);
    const int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR)
        return 0;
    closeSocket();
    throw IoLineError("TCP Socket connection lost[1]: " + std::to_string(code));
}

bool TCPLine::reopen() {
    closeSocket();
    return connect();
}

bool TCPLine::setSpeed(uint32_t) { return true; } // nothing to switch on a socket

void TCPLine::setTimeout(uint32_t timeoutMs) {
    if (m_socket >= 0)
        setReceiveTimeout(m_socket, timeoutMs);
}

void TCPLine::cancel() {}

bool TCPLine::isOpen() {
    if (m_socket < 0)
        return false;
    pollfd p{};
    p.fd = m_socket;
    p.events = POLLIN | POLLRDHUP;
    if (::poll(&p, 1, 0) < 0)
        return false;
    // A close by the device shows as its end of stream (POLLRDHUP), a reset as an error or hang-up.
    return (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) == 0;
}

std::vector<std::string> TcpLineManager::listAddresses() { return {"tcp"}; }

bool TcpLineManager::handles(const std::string&) { return true; }

std::unique_ptr<IoLine> TcpLineManager::create(const std::string& address) {
    static const boost::regex pattern("tlmx://(.*):(.*)");
    boost::smatch match;
    if (!boost::regex_match(address, match, pattern))
        return nullptr;
    int32_t port = 0;
    if (!boost::conversion::try_lexical_convert(match[2].str(), port))
        return nullptr;
    auto line = std::make_unique<TCPLine>(match[1].str(), port);
    if (!line->connect())
        return nullptr;
    return line;
}

} // namespace tolvekio
