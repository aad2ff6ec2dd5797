#include "tolvekio/posix/tcpline.h"

#include "tolvekio/deviceaddress.h"
#include "tolvekio/exceptions.h"
#include "tolvekio/posix/tcplinemanager.h"
#include "tolvekio/tracesink.h"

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
#include <cstring>

namespace tolvekio {

namespace {
constexpr size_t kCleanedHostMax = 31;

// What connectWithin() reports when nobody answered within the time given.
constexpr int kNoAnswer = -1;

// connect() that gives up after `timeoutMs`; the socket is left blocking again on success.
// Returns 0 on success, kNoAnswer when the time ran out, else the errno of the failure.
int connectWithin(int socket, const sockaddr_in& addr, uint32_t timeoutMs) {
    const int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0)
        return errno;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS)
            return errno;
        pollfd p{};
        p.fd = socket;
        p.events = POLLOUT;
        int ready = 0;
        do
            ready = ::poll(&p, 1, static_cast<int>(timeoutMs));
        while (ready < 0 && errno == EINTR);
        if (ready == 0)
            return kNoAnswer;
        if (ready < 0)
            return errno;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return errno;
        if (error != 0)
            return error;
    }
    return ::fcntl(socket, F_SETFL, flags) == 0 ? 0 : errno;
}

// "5 s", "0.3 s": a wait in the words of a failure.
std::string seconds(uint32_t ms) {
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    return text + " s";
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
    m_failure.clear();
    const std::string where = m_host + ":" + std::to_string(m_port & 0xFFFF);
    m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_socket < 0) {
        m_failure = std::string("no network socket: ") + std::strerror(errno);
        return false;
    }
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
        const int looked = ::getaddrinfo(m_host.c_str(), nullptr, &hints, &found);
        if (looked != 0 || !found) {
            trace("gethostbyname fail\n");
            // A name the resolver does not know is "not found"; a resolver that cannot be asked
            // (no network, no DNS server) says so.
            m_failure = looked == EAI_NONAME || looked == EAI_NODATA || looked == 0
                            ? "host not found: " + m_host
                            : "host " + m_host + " could not be looked up: " + ::gai_strerror(looked);
            closeSocket();
            return false;
        }
        addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }

    const int error = connectWithin(m_socket, addr, m_connectTimeoutMs);
    if (error != 0) {
        trace("Can't connect\n");
        if (error == kNoAnswer)
            m_failure = "no answer from " + where + " within " + seconds(m_connectTimeoutMs);
        else if (error == ECONNREFUSED)
            m_failure = "connection refused by " + where;
        else if (error == ETIMEDOUT)
            m_failure = "no answer from " + where;
        else
            m_failure = "cannot connect to " + where + ": " + std::strerror(error);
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
    return tryCreate(address).line;
}

LineTypeManager::Creation TcpLineManager::tryCreate(const std::string& address) {
    static const boost::regex pattern("tlmx://(.*):(.*)");
    boost::smatch match;
    Creation result;
    int32_t port = 0;
    if (!boost::regex_match(address, match, pattern) ||
        !boost::conversion::try_lexical_convert(match[2].str(), port)) {
        // Every scheme comes here: only a "tlmx" address is this transport's to explain.
        if (address.rfind("tlmx://", 0) == 0)
            result.failure = DeviceAddress::invalidText(address);
        return result;
    }
    auto line = std::make_unique<TCPLine>(match[1].str(), port);
    if (!line->connect()) {
        result.failure = line->failure();
        return result;
    }
    result.line = std::move(line);
    return result;
}

} // namespace tolvekio
