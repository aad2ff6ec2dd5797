#include "devsim/simserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>

namespace devsim {

namespace {

constexpr int kPollMs = 100;
constexpr size_t kReadChunk = 4096;
constexpr uint32_t kBitsPerUartByte = 11; // start bit, 8 data bits, 2 stop bits
constexpr size_t kPaceChunk = 16;
// What a stale answer is by default: a buffer request's acknowledgement.
constexpr uint32_t kStaleCommand = 0x03;

uint64_t nowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void sleepMs(uint64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A paced line sleeps to the microsecond; the default timer slack of 50 us a sleep would count as
// wire time. Per thread: called by each serving thread.
void sleepPrecisely() {
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

// How long `bytes` bytes take on a UART at `bitRate`.
std::chrono::microseconds uartTime(size_t bytes, uint32_t bitRate) {
    return std::chrono::microseconds(static_cast<uint64_t>(bytes) * kBitsPerUartByte * 1000000u / bitRate);
}

// Writes everything, waiting while the peer's buffer is full; false when the peer is gone.
bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        const ssize_t r = (w < 0 && errno == ENOTSOCK) ? ::write(fd, p, n) : w;
        if (r > 0) {
            p += r;
            n -= static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd pf{fd, POLLOUT, 0};
            ::poll(&pf, 1, kPollMs);
            continue;
        }
        return false;
    }
    return true;
}

} // namespace

// ---- faults ----

const std::vector<RequestKind>& PacketHandler::requestKinds() const {
    static const std::vector<RequestKind> none;
    return none;
}

const std::vector<FaultMode>& PacketHandler::ownFaults() const {
    static const std::vector<FaultMode> none;
    return none;
}

const RequestKind* PacketHandler::kindOf(const SimPacket& request) const {
    const int sub = subCommandOf(request);
    for (const RequestKind& k : requestKinds())
        if (k.command == request.command && (k.sub < 0 || k.sub == sub))
            return &k;
    return nullptr;
}

namespace {

bool hits(const Fault& f, const SimPacket& request, const RequestKind* kind, const PacketHandler& handler) {
    const std::string target = f.target();
    if (target == kAnyRequest)
        return true;
    int command = 0, sub = 0;
    if (parseRequestNumbers(target, command, sub))
        return request.command == command && (sub < 0 || handler.subCommandOf(request) == sub);
    return kind && target == kind->name;
}

// Damages a frame so that a receiver drops it whole: the payload checksum where there is a
// payload; the header checksum of a frame without one (a damaged payload checksum after a length
// of 0 would only be skipped as noise).
void damage(std::vector<uint8_t>& frame) {
    const bool hasPayload = frame.size() > 6;
    uint8_t& victim = hasPayload ? frame.back() : frame[std::min<size_t>(4, frame.size() - 1)];
    victim = static_cast<uint8_t>(~victim);
}

} // namespace

// ---- per-connection state ----

class SimServer::Connection : public Session {
public:
    Connection(SimServer& server, uint32_t rate) : bitRate(rate), m_server(server) {}
    void closeAfterReply() override { closeRequested = true; }
    void resetConnection() override { resetRequested = true; }
    void forgetConnection() override { forgotten = true; }
    void suspendAccepting(uint32_t ms) override { m_server.suspendAccepting(ms); }
    void setBitRate(uint32_t bitsPerSecond) override {
        if (bitRate != 0) // pacing follows the line only when it is on
            pendingBitRate = bitsPerSecond;
    }
    // A device acknowledges a new rate at the old one and switches after.
    void applyPendingBitRate() {
        if (pendingBitRate != 0)
            bitRate = pendingBitRate;
        pendingBitRate = 0;
    }
    // With pacing on, the bytes of one read reach the device one after the other at the line's
    // rate, starting when the read returned or, if later, when the bytes before them are in. So a
    // request is answered only once its last byte has crossed the wire.
    std::chrono::steady_clock::time_point inboundStart(std::chrono::steady_clock::time_point readAt) const {
        return std::max(readAt, inboundFreeAt);
    }
    // Sleeps until the first `count` bytes of a read whose bytes start arriving at `base` are in.
    void awaitInbound(std::chrono::steady_clock::time_point base, size_t count) const {
        if (bitRate != 0)
            std::this_thread::sleep_until(base + uartTime(count, bitRate));
    }
    void noteInbound(std::chrono::steady_clock::time_point base, size_t count) {
        inboundFreeAt = bitRate != 0 ? base + uartTime(count, bitRate) : base;
    }

    FrameDecoder decoder;
    bool closeRequested = false;
    bool resetRequested = false; // the device restarted: the connection ends at once with a reset
    bool forgotten = false;      // the device restarted: the next bytes it gets are answered with a reset
    bool dropAfterReply = false; // a fault ends the connection once the current answers are out
    bool resetOnDrop = false;    // a TCP connection a fault ends gets a reset
    uint32_t bitRate;
    uint32_t pendingBitRate = 0;
    std::chrono::steady_clock::time_point inboundFreeAt{}; // the last byte read so far is in

private:
    SimServer& m_server;
};

// ---- in-process line ----

namespace {

// What tick() gets while the server only listens: no connection to end.
class IdleSession : public Session {
public:
    explicit IdleSession(SimServer& server) : m_server(server) {}
    void closeAfterReply() override {}
    void resetConnection() override {}
    void forgetConnection() override {}
    void suspendAccepting(uint32_t ms) override { m_server.suspendAccepting(ms); }
    void setBitRate(uint32_t) override {}
    bool hasConnection() const override { return false; }

private:
    SimServer& m_server;
};

class InProcessLine : public tolvekio::IoLine {
public:
    InProcessLine(
        std::unique_ptr<SimServer::Connection> connection,
        std::function<std::vector<uint8_t>(SimServer::Connection&, const SimPacket&, bool&)> process,
        std::function<void(SimServer::Connection&)> tick, std::function<bool()> accepting)
        : m_connection(std::move(connection)), m_process(std::move(process)), m_tick(std::move(tick)),
          m_accepting(std::move(accepting)) {}

    int32_t bytesAvailable() override { return static_cast<int32_t>(m_inbound.size()); }

    int32_t write(const uint8_t* bytes, uint32_t length) override {
        tick();
        if (m_connection->forgotten && length > 0)
            goDown();
        for (uint32_t i = 0; i < length && !m_down; ++i) {
            SimPacket request;
            if (!m_connection->decoder.feed(bytes[i], request))
                continue;
            bool drop = false;
            const std::vector<uint8_t> answer = m_process(*m_connection, request, drop);
            if (drop) {
                m_down = true;
                m_inbound.clear();
                break;
            }
            m_inbound.insert(m_inbound.end(), answer.begin(), answer.end());
            if (m_connection->resetRequested)
                goDown();
            if (m_connection->closeRequested || m_connection->dropAfterReply)
                m_down = true; // answers already queued still arrive
        }
        return static_cast<int32_t>(length);
    }

    int32_t read(uint8_t* buffer, uint32_t capacity) override {
        tick();
        if (m_inbound.empty())
            return m_down ? -1 : 0;
        const size_t n = std::min<size_t>(capacity, m_inbound.size());
        std::copy(m_inbound.begin(), m_inbound.begin() + static_cast<std::ptrdiff_t>(n), buffer);
        m_inbound.erase(m_inbound.begin(), m_inbound.begin() + static_cast<std::ptrdiff_t>(n));
        return static_cast<int32_t>(n);
    }

    bool reopen() override {
        if (!m_accepting())
            return false;
        m_down = false;
        m_connection->closeRequested = false;
        m_connection->resetRequested = false;
        m_connection->forgotten = false;
        m_connection->dropAfterReply = false;
        m_connection->decoder.reset();
        m_inbound.clear();
        return true;
    }

    bool setSpeed(uint32_t bitsPerSecond) override {
        m_connection->setBitRate(bitsPerSecond);
        m_connection->applyPendingBitRate();
        return true;
    }
    void setTimeout(uint32_t) override {}
    void cancel() override {}

private:
    // A reset loses whatever was not read yet.
    void goDown() {
        m_down = true;
        m_inbound.clear();
    }
    // The line has no loop of its own: the device's time passes as the tool uses it.
    void tick() {
        if (m_down)
            return;
        m_tick(*m_connection);
        if (m_connection->resetRequested)
            goDown();
    }

    std::unique_ptr<SimServer::Connection> m_connection;
    std::function<std::vector<uint8_t>(SimServer::Connection&, const SimPacket&, bool&)> m_process;
    std::function<void(SimServer::Connection&)> m_tick;
    std::function<bool()> m_accepting;
    std::deque<uint8_t> m_inbound;
    bool m_down = false;
};

} // namespace

// ---- server ----

SimServer::SimServer(std::shared_ptr<PacketHandler> handler, FaultPlan faults)
    : m_handler(std::move(handler)) {
    setFaults(faults);
}

SimServer::~SimServer() {
    stop();
}

void SimServer::setFaults(const FaultPlan& faults) {
    checkFaults(faults, m_handler->requestKinds(), m_handler->ownFaults());
    std::lock_guard<std::mutex> guard(m_lock);
    m_faults = faults;
    m_matches.assign(faults.faults.size(), 0);
}

std::vector<SimPacket> SimServer::requests() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

std::vector<std::string> SimServer::addresses() const {
    std::vector<std::string> out;
    if (m_port != 0)
        out.push_back("tlmx://" + m_host + ":" + std::to_string(m_port));
    if (!m_ptyAddress.empty())
        out.push_back(m_ptyAddress);
    return out;
}

void SimServer::suspendAccepting(uint32_t ms) {
    m_resumeAtMs = ms == Session::kNever ? UINT64_MAX : nowMs() + ms;
}

const Fault* SimServer::faultFor(const SimPacket& request, const RequestKind* kind) {
    const Fault* hit = nullptr;
    for (size_t i = 0; i < m_faults.faults.size(); ++i) {
        const Fault& f = m_faults.faults[i];
        if (f.mode == FaultMode::Noise || f.mode == FaultMode::NoiseIn || !hits(f, request, kind, *m_handler))
            continue;
        if (m_matches[i] != UINT32_MAX)
            ++m_matches[i];
        // Every fault counts its matches; the first in the plan that is due plays.
        if (!hit && (m_matches[i] == f.nth || (f.onward && m_matches[i] > f.nth)))
            hit = &f;
    }
    return hit;
}

void SimServer::tick(Session& session) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_handler->tick(session);
}

std::vector<uint8_t> SimServer::process(Connection& connection, const SimPacket& request, bool& drop) {
    std::vector<uint8_t> out;
    uint32_t delayMs = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const RequestKind* kind = m_handler->kindOf(request);
        // A request damaged on its way in fails the device's own frame check: it never reaches it.
        uint32_t noiseInEvery = 0;
        for (const Fault& f : m_faults.faults)
            if (f.mode == FaultMode::NoiseIn && noiseInEvery == 0)
                noiseInEvery = f.value;
        if (noiseInEvery != 0) {
            const uint64_t before = m_bytesReceived;
            m_bytesReceived += encodeFrame(request).size();
            if (m_bytesReceived / noiseInEvery != before / noiseInEvery)
                return out;
        }
        const Fault* fault = faultFor(request, kind);
        auto is = [fault](FaultMode m) { return fault && fault->mode == m; };
        if (is(FaultMode::Lose))
            return out;
        m_requests.push_back(request);
        m_handler->received(request, kind);

        if (is(FaultMode::Drop) || is(FaultMode::Reset) || is(FaultMode::RebootDropped)) {
            drop = true;
            connection.resetOnDrop = is(FaultMode::Reset);
            return out;
        }
        std::vector<SimPacket> answers;
        if (is(FaultMode::Refuse) || is(FaultMode::RebootRefused))
            answers.push_back(m_handler->refusal(request));
        else if (fault && faultModeInfo(fault->mode).playedByDevice)
            answers = m_handler->handleFaulty(request, connection, *fault);
        else if (!is(FaultMode::RebootLost))
            answers = m_handler->handle(request, connection);

        if (is(FaultMode::ShortAnswer) && !answers.empty() && answers[0].payload.size() > fault->value)
            answers[0].payload.resize(fault->value);
        if (is(FaultMode::ChecksumBlind) && !answers.empty() && answers[0].payload.size() >= 2) {
            std::vector<uint8_t>& p = answers[0].payload;
            const size_t at = fault->value % p.size();
            ++p[at];
            --p[(at + 1) % p.size()];
        }
        if (is(FaultMode::Delay) && fault->value == Fault::kNever)
            answers.clear();
        else if (is(FaultMode::Delay))
            delayMs = fault->value;
        if (is(FaultMode::DropAfter))
            connection.dropAfterReply = true;
        if (is(FaultMode::Stale))
            answers.insert(answers.begin(),
                           SimPacket::withPayload(
                               static_cast<uint8_t>(fault->value == 0 ? kStaleCommand : fault->value), {}));

        uint32_t noiseEvery = 0;
        for (const Fault& f : m_faults.faults)
            if (f.mode == FaultMode::Noise && noiseEvery == 0)
                noiseEvery = f.value;
        for (const SimPacket& answer : answers) {
            std::vector<uint8_t> frame = encodeFrame(answer);
            if (is(FaultMode::Corrupt))
                damage(frame);
            for (uint8_t& b : frame) {
                ++m_bytesSent;
                if (noiseEvery != 0 && m_bytesSent % noiseEvery == 0)
                    b = static_cast<uint8_t>(~b);
            }
            out.insert(out.end(), frame.begin(), frame.end());
        }
    }
    if (delayMs != 0 && !out.empty())
        sleepMs(delayMs);
    return out;
}

void SimServer::sendPaced(int fd, const std::vector<uint8_t>& bytes, uint32_t bitRate) {
    if (bitRate == 0) {
        writeAll(fd, bytes.data(), bytes.size());
        return;
    }
    // Each piece is handed over once its last byte would be out of the UART, as a receiver's FIFO
    // would deliver it: an answer is never there before its wire time.
    const auto start = std::chrono::steady_clock::now();
    for (size_t done = 0; done < bytes.size();) {
        const size_t n = std::min(kPaceChunk, bytes.size() - done);
        std::this_thread::sleep_until(start + uartTime(done + n, bitRate));
        if (!writeAll(fd, bytes.data() + done, n))
            return;
        done += n;
    }
}

std::unique_ptr<tolvekio::IoLine> SimServer::connectInProcess() {
    uint32_t bitRate;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        bitRate = m_faults.paceBitRate;
        m_handler->connectionOpened();
    }
    auto connection = std::make_unique<Connection>(*this, bitRate);
    return std::make_unique<InProcessLine>(
        std::move(connection),
        [this](Connection& c, const SimPacket& r, bool& drop) { return process(c, r, drop); },
        [this](Connection& c) { tick(c); }, [this] { return nowMs() >= m_resumeAtMs.load(); });
}

bool SimServer::openListener() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_port);
    if (::inet_pton(AF_INET, m_host.c_str(), &addr.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        if (::getaddrinfo(m_host.c_str(), nullptr, &hints, &found) != 0 || !found) {
            ::close(fd);
            return false;
        }
        addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_listener = fd;
    return true;
}

void SimServer::closeListener() {
    if (m_listener >= 0)
        ::close(m_listener);
    m_listener = -1;
}

uint16_t SimServer::listenTcp(const std::string& host, uint16_t port) {
    if (m_tcpThread.joinable())
        throw std::runtime_error("simulated device: already serving TCP");
    m_host = host;
    m_port = port;
    if (!openListener())
        throw std::runtime_error("simulated device: cannot listen on " + host + ":" + std::to_string(port) +
                                 ": " + std::strerror(errno));
    m_tcpThread = std::thread([this] { tcpLoop(); });
    return m_port;
}

void SimServer::tcpLoop() {
    sleepPrecisely();
    IdleSession idle(*this);
    while (!m_stop) {
        tick(idle);
        const uint64_t resumeAt = m_resumeAtMs;
        if (nowMs() < resumeAt) {
            closeListener(); // down: connection attempts are refused
            sleepMs(10);
            continue;
        }
        if (m_listener < 0 && !openListener()) {
            sleepMs(50);
            continue;
        }
        pollfd pl{m_listener, POLLIN, 0};
        if (::poll(&pl, 1, kPollMs) <= 0)
            continue;
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++m_accepted;

        Connection connection(*this, 0);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            connection.bitRate = m_faults.paceBitRate;
            m_handler->connectionOpened();
        }
        bool reset = false;
        uint8_t buffer[kReadChunk];
        while (!m_stop && !connection.closeRequested && !connection.resetRequested) {
            // A device that restarted without closing this connection is down, and then back,
            // all the same.
            if (nowMs() < m_resumeAtMs)
                closeListener();
            else if (m_listener < 0)
                openListener();
            pollfd pc{fd, POLLIN, 0};
            const int r = ::poll(&pc, 1, kPollMs);
            // Before a request is read: a device that restarted meanwhile never sees it.
            tick(connection);
            if (connection.resetRequested)
                break;
            if (r == 0)
                continue;
            if (r < 0 && errno == EINTR)
                continue;
            const ssize_t n = r < 0 ? -1 : ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            if (connection.forgotten) {
                reset = true;
                break;
            }
            const auto inbound = connection.inboundStart(std::chrono::steady_clock::now());
            bool drop = false;
            for (ssize_t i = 0; i < n && !drop && !connection.closeRequested && !connection.resetRequested;
                 ++i) {
                SimPacket request;
                if (!connection.decoder.feed(buffer[i], request))
                    continue;
                connection.awaitInbound(inbound, static_cast<size_t>(i) + 1);
                const std::vector<uint8_t> answer = process(connection, request, drop);
                if (!drop)
                    sendPaced(fd, answer, connection.bitRate);
                connection.applyPendingBitRate();
                drop = drop || connection.dropAfterReply;
            }
            connection.noteInbound(inbound, static_cast<size_t>(n));
            if (drop) {
                reset = connection.resetOnDrop;
                break;
            }
        }
        reset = reset || connection.resetRequested;
        if (nowMs() < m_resumeAtMs)
            closeListener(); // a rebooting device stops listening before its connection goes
        if (reset) {
            const linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(fd);
        std::lock_guard<std::mutex> guard(m_lock);
        m_handler->connectionClosed();
    }
    closeListener();
}

std::string SimServer::servePty(int comNumber, const std::string& comDir) {
    if (m_ptyThread.joinable())
        throw std::runtime_error("simulated device: already serving a COM port");
    if (comNumber < 1 || comNumber > 255)
        throw std::runtime_error("simulated device: COM number must be 1 to 255");
    m_ptyMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_ptyMaster < 0 || ::grantpt(m_ptyMaster) != 0 || ::unlockpt(m_ptyMaster) != 0)
        throw std::runtime_error(std::string("simulated device: no pseudo-terminal: ") +
                                 std::strerror(errno));
    char name[128];
    if (::ptsname_r(m_ptyMaster, name, sizeof name) != 0)
        throw std::runtime_error("simulated device: no pseudo-terminal name");
    // Holding the slave open keeps the master readable while no tool has the port open.
    m_ptySlave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_ptySlave < 0)
        throw std::runtime_error(std::string("simulated device: cannot open ") + name);
    termios tio{};
    if (::tcgetattr(m_ptySlave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(m_ptySlave, TCSANOW, &tio);
    }

    // mkdir -p
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = comDir.find('/', pos + 1);
        ::mkdir(comDir.substr(0, pos).c_str(), 0755);
    }
    m_ptyLink = comDir + "/COM" + std::to_string(comNumber);
    struct stat st {};
    if (::lstat(m_ptyLink.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode))
            throw std::runtime_error("simulated device: " + m_ptyLink + " exists and is not a link");
        ::unlink(m_ptyLink.c_str()); // a link left by a simulator that died
    }
    if (::symlink(name, m_ptyLink.c_str()) != 0)
        throw std::runtime_error("simulated device: cannot create " + m_ptyLink + ": " +
                                 std::strerror(errno));
    m_ptyAddress = "uart://COM" + std::to_string(comNumber);
    m_ptyThread = std::thread([this] { ptyLoop(); });
    return m_ptyAddress;
}

void SimServer::ptyLoop() {
    sleepPrecisely();
    Connection connection(*this, 0);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        connection.bitRate = m_faults.paceBitRate;
        m_handler->connectionOpened();
    }
    bool silent = false;
    uint8_t buffer[kReadChunk];
    while (!m_stop) {
        pollfd pm{m_ptyMaster, POLLIN, 0};
        const int r = ::poll(&pm, 1, kPollMs);
        tick(connection);
        // A serial device has no connection to reset: after a restart it starts over.
        if (connection.resetRequested || connection.forgotten) {
            connection.resetRequested = connection.forgotten = false;
            connection.decoder.reset();
        }
        if (r <= 0)
            continue;
        const ssize_t n = ::read(m_ptyMaster, buffer, sizeof buffer);
        if (n <= 0) {
            sleepMs(10);
            continue;
        }
        if (silent)
            continue;
        const auto inbound = connection.inboundStart(std::chrono::steady_clock::now());
        for (ssize_t i = 0; i < n; ++i) {
            SimPacket request;
            if (!connection.decoder.feed(buffer[i], request))
                continue;
            connection.awaitInbound(inbound, static_cast<size_t>(i) + 1);
            bool drop = false;
            const std::vector<uint8_t> answer = process(connection, request, drop);
            if (drop) {
                silent = true; // a serial device cannot hang up: it just stops answering
                break;
            }
            sendPaced(m_ptyMaster, answer, connection.bitRate);
            connection.applyPendingBitRate();
            if (connection.dropAfterReply) {
                silent = true;
                break;
            }
            // A serial device has no connection to close: after a reboot it starts over.
            if (connection.closeRequested || connection.resetRequested || connection.forgotten) {
                connection.closeRequested = connection.resetRequested = connection.forgotten = false;
                connection.decoder.reset();
            }
        }
        connection.noteInbound(inbound, static_cast<size_t>(n));
    }
}

void SimServer::stop() {
    m_stop = true;
    if (m_tcpThread.joinable())
        m_tcpThread.join();
    if (m_ptyThread.joinable())
        m_ptyThread.join();
    closeListener();
    if (!m_ptyLink.empty()) {
        ::unlink(m_ptyLink.c_str());
        m_ptyLink.clear();
    }
    if (m_ptySlave >= 0)
        ::close(m_ptySlave);
    if (m_ptyMaster >= 0)
        ::close(m_ptyMaster);
    m_ptySlave = m_ptyMaster = -1;
}

} // namespace devsim
