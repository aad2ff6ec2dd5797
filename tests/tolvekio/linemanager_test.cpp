/*
 * Checks how an address string becomes a packet layer: the manager takes the scheme, asks the
 * transports that handle it for a line, and returns a StandardTlmx tuned for that scheme. Fake
 * transports stand in for hardware, and a simulated device on loopback TCP serves the one real
 * connection. Opening in the background reports through the lineOpened signal on another thread,
 * so handlers are connected first and shared results are locked or atomic.
 */
#include "tolvekio/linemanager.h"
#include "devsim/simserver.h"
#include "tolvekio/standardlinemanager.h"
#include "tolvekio/standardtlmx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace tolvekio;

namespace {

// Accepts every write in full and has nothing to read, which is enough for tests that look at
// settings and exchange no packets.
class NullLine : public IoLine {
public:
    int32_t bytesAvailable() override { return 0; }
    int32_t write(const uint8_t*, uint32_t length) override { return static_cast<int32_t>(length); }
    int32_t read(uint8_t*, uint32_t) override { return 0; }
    bool reopen() override { return true; }
    bool setSpeed(uint32_t) override { return true; }
    void setTimeout(uint32_t) override {}
    void cancel() override {}
};

// A transport that records what it was asked and opens every address of its scheme.
class FakeTransport : public LineTypeManager {
public:
    FakeTransport(std::string scheme, std::vector<std::string> list = {}, int openDelayMs = 0)
        : m_scheme(std::move(scheme)), m_list(std::move(list)), m_delayMs(openDelayMs) {}
    bool init() override { return true; }
    std::vector<std::string> listAddresses() override { return m_list; }
    std::unique_ptr<IoLine> create(const std::string& address) override {
        asked.push_back(address);
        // The delay holds the calling thread inside create, which keeps a background open busy
        // while its manager is being destroyed.
        if (m_delayMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
        return std::make_unique<NullLine>();
    }
    bool handles(const std::string& scheme) override { return scheme == m_scheme; }
    std::vector<std::string> asked;

private:
    std::string m_scheme;
    std::vector<std::string> m_list;
    int m_delayMs;
};

} // namespace

// An address without :// is thrown back at the caller; uart:/COM3, with its single slash, counts
// as one. An address that has a scheme but cannot be opened gives an empty pointer instead, as the
// next test shows.
TEST(LineManager, AddressWithoutSchemeThrowsWithTheAddressAsMessage) {
    StandardLineManager manager(std::string("/nonexistent"));
    for (const char* address : {"tcp", "COM3", "", "uart:/COM3"}) {
        try {
            manager.open(address);
            FAIL() << address;
        } catch (const LineManager::InvalidAddressException& e) {
            EXPECT_STREQ(e.what(), address);
        }
    }
}

TEST(LineManager, UnknownSchemeOrUnopenableAddressGivesEmptyResult) {
    StandardLineManager manager(std::string("/nonexistent"));
    for (const char* address : {"foo://bar", "uart://com3", "uart://COM3x", "ftdi://ABC123", "usb://6666:0001:0"})
        EXPECT_FALSE(manager.open(address)) << address;
}

TEST(LineManager, TunesPacketLayerPerSchemeAndLastTransportWins) {
    auto usb = std::make_shared<FakeTransport>("usb");
    auto ftdi = std::make_shared<FakeTransport>("ftdi");
    auto secondUsb = std::make_shared<FakeTransport>("usb");
    StandardLineManager manager({ftdi, usb, secondUsb});

    // open returns the Tlmx interface; the cast reaches the read size and alignment of the
    // concrete class.
    auto u = std::dynamic_pointer_cast<StandardTlmx>(manager.open("usb://6666:0001:0"));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->readSize(), 64);
    EXPECT_EQ(u->payloadAlignment(), 1);
    EXPECT_EQ(usb->asked.size(), 1u); // every transport that handles the scheme is asked
    EXPECT_EQ(secondUsb->asked.size(), 1u);
    EXPECT_TRUE(ftdi->asked.empty());

    auto f = std::dynamic_pointer_cast<StandardTlmx>(manager.open("ftdi://FT1234"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payloadAlignment(), 8);
    EXPECT_EQ(f->readSize(), 0);
}

TEST(LineManager, ListIsConcatenatedInRegistrationOrder) {
    StandardLineManager manager({std::make_shared<FakeTransport>("a", std::vector<std::string>{"a://2", "a://1"}),
                                 std::make_shared<FakeTransport>("b", std::vector<std::string>{"b://0"})});
    EXPECT_EQ(manager.listAddresses(), (std::vector<std::string>{"a://2", "a://1", "b://0"}));
}

TEST(LineManager, OpenAsyncReportsResultOnWorkerThread) {
    class Echo : public devsim::PacketHandler {
    public:
        std::vector<devsim::SimPacket> handle(const devsim::SimPacket&, devsim::Session&) override { return {}; }
        devsim::SimPacket refusal(const devsim::SimPacket&) const override {
            return devsim::SimPacket::header(0xEE);
        }
    };
    devsim::SimServer device(std::make_shared<Echo>());
    // Port 0 lets the system pick a free port, which listenTcp returns, so parallel runs do not
    // collide.
    const std::string good = "tlmx://127.0.0.1:" + std::to_string(device.listenTcp("127.0.0.1", 0));

    StandardLineManager manager(std::string("/nonexistent"));
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, bool> results;
    const auto caller = std::this_thread::get_id();
    bool sameThread = false;
    manager.lineOpened.connect([&](const std::string& address, const std::shared_ptr<Tlmx>& tlmx) {
        std::lock_guard<std::mutex> g(lock);
        // Or-ing keeps one callback on the calling thread visible after later ones.
        sameThread |= std::this_thread::get_id() == caller;
        results[address] = static_cast<bool>(tlmx);
        changed.notify_all();
    });
    manager.openAsync(good);
    // With open this text throws. Here the exception must not escape the worker but arrive as an
    // empty pointer under the same address.
    manager.openAsync("tcp");
    manager.openAsync("foo://bar");
    std::unique_lock<std::mutex> g(lock);
    // wait_for gives up the lock while it waits, letting the callbacks in, and holds it again for
    // the checks below. Size 3 needs a report for each of the three addresses, as they are the
    // keys.
    ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(30), [&] { return results.size() == 3; }));
    EXPECT_TRUE(results[good]);
    EXPECT_FALSE(results["tcp"]);
    EXPECT_FALSE(results["foo://bar"]);
    EXPECT_FALSE(sameThread);
}

TEST(LineManager, DestroyingManagerWaitsForOpenAsyncWorker) {
    std::atomic<int> reported{0};
    {
        StandardLineManager manager({std::make_shared<FakeTransport>("slow", std::vector<std::string>{}, 200)});
        manager.lineOpened.connect([&](const std::string&, const std::shared_ptr<Tlmx>& tlmx) {
            if (tlmx)
                ++reported;
        });
        manager.openAsync("slow://x");
    } // the worker still uses the manager (its transports and signal) when this runs
    // No wait is needed before this check: leaving the block ran the destructor, which must not
    // return until the worker has reported.
    EXPECT_EQ(reported, 1);
}
