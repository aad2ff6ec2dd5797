// The TCP line against real sockets on 127.0.0.1.
#include "tests/tolvekio/threadcpu.h"
#include "tolvekio/exceptions.h"
#include "tolvekio/posix/tcpline.h"
#include "tolvekio/posix/tcplinemanager.h"
#include "devsim/simserver.h"
#include "tolvekio/standardtlmx.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

using namespace tolvekio;
using Bytes = std::vector<uint8_t>;

namespace {

// A listening socket the test drives by hand: accept, send, close, reset.
class Listener {
public:
    // The backlog lets a connect finish before anyone accepts, so a test can create a line and
    // then call accept() on the same thread without blocking itself.
    explicit Listener(int backlog = 4) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(m_fd, backlog), 0);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(m_fd); }
    // Blocks until a connection is queued; the caller owns the returned descriptor and must close
    // it.
    int accept() { return ::accept(m_fd, nullptr, nullptr); }
    // Lingering switched on with a time of 0 makes close send a reset instead of an orderly end,
    // so the peer sees an error rather than end of stream.
    static void reset(int fd) {
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
    }
    uint16_t port = 0;

private:
    int m_fd;
};

// The manager is gone on return, so the line must work without it. The result is null when the
// address is declined or the connection fails.
std::unique_ptr<IoLine> create(const std::string& address) {
    TcpLineManager manager;
    return manager.create(address);
}

// Answers every request with command + 1 and the same payload.
class EchoDevice : public devsim::PacketHandler {
public:
    // The tests send 0x30 and expect 0x31; the cast makes 0xFF wrap to 0.
    std::vector<devsim::SimPacket> handle(const devsim::SimPacket& r, devsim::Session&) override {
        return {devsim::SimPacket::withPayload(static_cast<uint8_t>(r.command + 1), r.payload)};
    }
    // 0xEE cannot be mistaken for the echo's 0x31.
    devsim::SimPacket refusal(const devsim::SimPacket&) const override {
        return devsim::SimPacket::header(0xEE);
    }
};

} // namespace

TEST(TcpLineAddress, NumericHostsDropLeadingZerosOfEachComponent) {
    struct Case {
        const char* host;
        const char* cleaned;
    };
    for (const Case& c : {Case{"192.168.001.010", "192.168.1.10"}, Case{"127.000.000.001", "127...1"},
                          Case{"10.0.0.7", "10...7"}, Case{"007", "7"}, Case{"device.local", "device.local"}}) {
        EXPECT_EQ(TCPLine::cleanedNumericHost(c.host), c.cleaned) << c.host;
    }
    EXPECT_EQ(TCPLine::cleanedNumericHost(std::string(40, '1')), "");
}

TEST(TcpLineAddress, ConnectsByNumberWithLeadingZerosAndByName) {
    Listener l;
    for (const std::string host : {"127.0.0.1", "127.000.000.001", "localhost", "127.0.0.01"}) {
        auto line = create("tlmx://" + host + ":" + std::to_string(l.port));
        EXPECT_TRUE(line) << host;
        // Without a line no connection is queued, and accept() would block the test forever.
        if (line) {
            const int fd = l.accept();
            EXPECT_GE(fd, 0);
            ::close(fd);
        }
    }
}

TEST(TcpLineAddress, DeclinesWhatItCannotUse) {
    Listener l;
    const std::string port = std::to_string(l.port);
    // Where an address has a usable port, it is that of a live listener, so being declined cannot
    // be put down to nobody listening.
    for (const std::string& address : std::vector<std::string>{"tlmx://127.0.0.1:abc", "tlmx://127.0.0.1", "tlmx://127.0.0.1:99999999999", "uart://COM3",
          "tlmx://a:b:" + port, "tlmx://no-such-host.invalid:" + port, "TLMX://127.0.0.1:" + port}) {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(create(address)) << address;
        testing::internal::GetCapturedStdout();
    }
    // The printed text shows that the extra colon is not caught while parsing: the address gets as
    // far as the host lookup and fails there.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(create("tlmx://a:b:" + port));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "gethostbyname fail\n");
}

TEST(TcpLine, NothingToConnectToPrintsCantConnect) {
    uint16_t freePort;
    {
        // The inner block closes the listener before the attempt, leaving a port nobody listens
        // on.
        Listener l;
        freePort = l.port;
    }
    testing::internal::CaptureStdout();
    EXPECT_FALSE(create("tlmx://127.0.0.1:" + std::to_string(freePort)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can't connect\n");
}

TEST(TcpLine, PeerThatAnswersNoConnectionAttemptIsGivenUpOn) {
    // A listener whose queue is full leaves further attempts unanswered, as a device that is down
    // does; without a limit of its own the connect would wait for the system's retries.
    Listener full(0);
    // Holds the connected lines open so that they go on occupying the queue.
    std::vector<std::unique_ptr<TCPLine>> lines;
    bool refusedOne = false;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 8 && !refusedOne; ++i) {
        lines.push_back(std::make_unique<TCPLine>("127.0.0.1", full.port));
        lines.back()->setConnectTimeout(300);
        refusedOne = !lines.back()->connect();
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(refusedOne) << "the queue never filled";
    // One line of output in total: the attempts that connected print nothing.
    EXPECT_EQ(printed, "Can't connect\n");
    EXPECT_GE(lines.size(), 2u) << "the first attempt fits the queue";
}

TEST(TcpLine, ReadTimesOutWithZeroThenResetThrowsAndReopenConnectsAgain) {
    Listener l;
    auto line = create("tlmx://127.0.0.1:" + std::to_string(l.port));
    ASSERT_TRUE(line);
    int peer = l.accept();
    uint8_t buffer[64];
    // Silence is reported as 0 and not as an error, so a caller can simply read again.
    EXPECT_EQ(line->read(buffer, sizeof buffer), 0); // 100 ms of silence

    const uint8_t hello[] = {1, 2, 3};
    ASSERT_EQ(::send(peer, hello, 3, 0), 3);
    // The read returns the 3 bytes that are there and does not wait to fill all 64.
    EXPECT_EQ(line->read(buffer, sizeof buffer), 3);
    EXPECT_EQ(line->write(hello, 3), 3);
    EXPECT_EQ(::recv(peer, buffer, sizeof buffer, 0), 3);

    // A reset and not a plain close, which would give the "Connection closed by the device" error
    // instead.
    Listener::reset(peer);
    try {
        line->read(buffer, sizeof buffer);
        FAIL() << "no error after a reset";
    } catch (const IoLineError& e) {
        // Only the start is compared; what follows the colon is left open.
        EXPECT_EQ(std::string(e.what()).rfind("TCP Socket connection lost[1]: ", 0), 0u) << e.what();
    }
    // the socket is closed now: writing reports the second text
    try {
        line->write(hello, 3);
        FAIL() << "no error writing on a closed socket";
    } catch (const IoLineError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("TCP Socket connection lost[2]: ", 0), 0u) << e.what();
    }

    // The listener is still up, so the same line can connect again. That is a new connection,
    // which needs its own accept; the old peer descriptor was closed by reset().
    ASSERT_TRUE(line->reopen());
    peer = l.accept();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::send(peer, hello, 3, 0), 3);
    EXPECT_EQ(line->read(buffer, sizeof buffer), 3);
    ::close(peer);
}

TEST(TcpLine, OrderlyCloseIsAnErrorAtOnceAfterTheBytesSentBeforeIt) {
    Listener l;
    auto line = create("tlmx://127.0.0.1:" + std::to_string(l.port));
    ASSERT_TRUE(line);
    const int peer = l.accept();
    uint8_t buffer[16];
    EXPECT_EQ(line->read(buffer, sizeof buffer), 0) << "silence is still silence";
    const uint8_t last[] = {7, 8};
    ASSERT_EQ(::send(peer, last, 2, 0), 2);
    ::close(peer);
    // TCP delivers queued bytes ahead of the end of the stream, so the close shows up only on the
    // read after this one.
    EXPECT_EQ(line->read(buffer, sizeof buffer), 2) << "what the device sent before closing arrives";
    try {
        line->read(buffer, sizeof buffer);
        FAIL() << "a closed connection read as silence";
    } catch (const IoLineError& e) {
        EXPECT_STREQ(e.what(), "Connection closed by the device");
    }
}

TEST(TcpLine, PacketLayerReportsAClosedConnectionInsteadOfWaitingOutItsLimit) {
    Listener l;
    auto line = create("tlmx://127.0.0.1:" + std::to_string(l.port));
    ASSERT_TRUE(line);
    StandardTlmx tlmx(std::move(line)); // the default 50 s limit: a time-out here would be the fault
    ::close(l.accept());
    try {
        // The peer closed right after accepting, so the first read meets the end of the stream.
        // The line's error has to come through the packet layer unchanged.
        tlmx.receivePacket(nullptr);
        FAIL() << "no error";
    } catch (const IoLineError& e) {
        EXPECT_STREQ(e.what(), "Connection closed by the device");
    }
}

TEST(TcpLine, ReceiveWaitingOnASilentOrClosedConnectionUsesNoCpu) {
    for (bool closed : {false, true}) {
        Listener l;
        auto line = create("tlmx://127.0.0.1:" + std::to_string(l.port));
        ASSERT_TRUE(line);
        const int peer = l.accept();
        if (closed)
            ::close(peer); // every read returns at once
        StandardTlmx tlmx(std::move(line));
        tlmx.setReceiveLimitMs(300);
        // Taken after the setup so that connecting is not counted. The clock covers this thread
        // alone, which is also the one that waits in receivePacket.
        const double before = threadCpuMs();
        Bytes payload;
        // The time-out (a closed connection may also be reported at once as a line error).
        EXPECT_ANY_THROW(tlmx.receivePacket(&payload)) << "closed " << closed;
        // A busy loop over the 300 ms wait would use far more than the 60 ms allowed.
        EXPECT_LT(threadCpuMs() - before, kIdleWaitCpuMs) << "closed " << closed;
        // In the closed pass the descriptor is already closed, and its number may since have been
        // given to another file.
        if (!closed)
            ::close(peer);
    }
}

TEST(TcpLine, PacketsRoundTripThroughASimulatedDevice) {
    devsim::SimServer device(std::make_shared<EchoDevice>());
    // Port 0 lets the system choose; the call returns the port actually in use.
    const uint16_t port = device.listenTcp("127.0.0.1", 0);
    auto line = create("tlmx://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(line);
    StandardTlmx tlmx(std::move(line));
    // From no payload up to 65535 bytes, the most that two length bytes can express.
    for (size_t size : {size_t(0), size_t(1), size_t(4000), size_t(65535)}) {
        Bytes payload(size);
        // Mixing in the size gives each round its own pattern: the first byte is 0xA0 for 4000 and
        // 0xFF for 65535.
        for (size_t i = 0; i < size; ++i)
            payload[i] = static_cast<uint8_t>(i ^ size);
        // sendPacket gets a pointer to non-const data, so a copy is sent and `payload` stays
        // intact for the comparison.
        Bytes sent = payload;
        tlmx.sendPacket(0x30, &sent);
        Bytes answer;
        EXPECT_EQ(tlmx.receivePacket(&answer), 0x31u) << size;
        EXPECT_EQ(answer, payload) << size;
    }
}

TEST(TcpLine, NoisyDeviceStillDeliversUndamagedPackets) {
    // Every 9th byte inverted damages every frame of 9 bytes or more once.
    devsim::SimServer device(std::make_shared<EchoDevice>(), devsim::FaultPlan::parse({"noise=9"}));
    const uint16_t port = device.listenTcp("127.0.0.1", 0);
    auto line = create("tlmx://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(line);
    StandardTlmx tlmx(std::move(line));
    // Each lost answer costs a full wait, so a short limit keeps twelve rounds to a few seconds.
    tlmx.setReceiveLimitMs(300);
    int delivered = 0;
    for (int i = 0; i < 12; ++i) {
        // Two payload bytes make a frame of 8, one less than the noise period, so a frame can fall
        // between two inverted bytes and arrive whole. The round number in the first byte exposes
        // an answer that belongs to an earlier request.
        Bytes payload{static_cast<uint8_t>(i), 0x11};
        tlmx.sendPacket(0x30, &payload);
        Bytes answer;
        try {
            // An answer that is lost to noise ends in a time-out and is not counted; any other
            // exception fails the test.
            if (tlmx.receivePacket(&answer) == 0x31u) {
                EXPECT_EQ(answer, (Bytes{static_cast<uint8_t>(i), 0x11}));
                ++delivered;
            }
        } catch (const TimeoutException&) {
        }
    }
    // At least one answer shows that the packet layer recovers after damage, and fewer than twelve
    // shows that the noise really did some.
    EXPECT_GT(delivered, 0);
    EXPECT_LT(delivered, 12);
}
