// The serial line against a real pseudo-terminal pair, reached through a COMn link.
#include "devsim/simserver.h"
#include "log/log.h"
#include "tests/common/tempdir.h"
#include "tests/tolvekio/threadcpu.h"
#include "tolvekio/exceptions.h"
#include "tolvekio/posix/posixuartline.h"
#include "tolvekio/posix/posixuartlinemanager.h"
#include "tolvekio/standardlinemanager.h"
#include "tolvekio/standardtlmx.h"
#include "tolvekio/tracesink.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

using namespace tolvekio;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using testsupport::TempDir;

namespace {

// A pseudo-terminal whose slave is linked as <dir>/COM<n>. The test plays the device on the master.
class PtyPort {
public:
    PtyPort(const std::string& dir, int number) {
        char name[128];
        int slave = -1;
        EXPECT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        ::close(slave); // the tool opens it through the link
        link = dir + "/COM" + std::to_string(number);
        fs::create_symlink(name, link);
    }
    ~PtyPort() { hangUp(); }
    // The device end goes away: the port hangs up.
    void hangUp() {
        if (master >= 0)
            ::close(master);
        master = -1;
    }

    Bytes readAll(size_t expected) {
        Bytes out;
        while (out.size() < expected) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0)
                break;
            uint8_t buf[256];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    int master = -1;
    std::string link;
};

struct Fixture : testing::Test {
    TempDir links;
    TempDir devices; // an empty device folder: only the links exist
    PosixUartLineManager manager{links.path, devices.path};

    std::unique_ptr<PosixUartLine> open(const std::string& address) {
        return std::unique_ptr<PosixUartLine>(static_cast<PosixUartLine*>(manager.create(address).release()));
    }
};

using UartLine = Fixture;
using UartLineManager = Fixture;

} // namespace

TEST_F(UartLine, OpensThroughLinkWithRawEightNoneTwoAt9600) {
    PtyPort port(links.path, 7);
    auto line = open("uart://COM7");
    ASSERT_TRUE(line);

    termios tio{};
    ASSERT_EQ(::tcgetattr(line->fd(), &tio), 0);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_TRUE(tio.c_cflag & CSTOPB);
    EXPECT_FALSE(tio.c_cflag & PARENB);
    EXPECT_FALSE(tio.c_cflag & CRTSCTS);
    EXPECT_FALSE(tio.c_iflag & (IXON | IXOFF));
    EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(tio.c_oflag & OPOST);
    EXPECT_EQ(line->speed(), 9600u);
    EXPECT_EQ(line->bytesAvailable(), -1);

    const Bytes out{0x55, 0x0A, 0x0D, 0x00, 0xFF, 0x11, 0x13}; // bytes a cooked terminal would mangle
    EXPECT_EQ(line->write(out.data(), static_cast<uint32_t>(out.size())), 7);
    EXPECT_EQ(port.readAll(out.size()), out);

    ASSERT_EQ(::write(port.master, out.data(), out.size()), 7);
    uint8_t in[1024];
    EXPECT_EQ(line->read(in, 7), 7); // returns once the requested bytes are there
    EXPECT_EQ(Bytes(in, in + 7), out);

    ASSERT_EQ(::write(port.master, out.data(), 3), 3);
    EXPECT_EQ(line->read(in, sizeof in), 3); // returns with what came, not after 1024 * 50 ms
}

// A device that keeps sending, a byte a millisecond (well inside four character times at 9600
// bit/s): a read that waited for a quiet gap would take all 4096 bytes, one that returns with what
// has arrived takes the first few. The device stops once the read has returned.
TEST_F(UartLine, AReadReturnsWithTheBytesThatArrivedWithoutWaitingForSilence) {
    PtyPort port(links.path, 13);
    auto line = open("uart://COM13");
    ASSERT_TRUE(line);
    constexpr int kSent = 4096;
    std::atomic<bool> readReturned{false};
    std::thread device([&] {
        const uint8_t byte = 0x55;
        for (int i = 0; i < kSent && !readReturned; ++i) {
            ASSERT_EQ(::write(port.master, &byte, 1), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the device's pace
        }
    });
    std::vector<uint8_t> in(kSent);
    const int32_t got = line->read(in.data(), kSent);
    readReturned = true;
    device.join();
    EXPECT_GE(got, 1);
    EXPECT_LT(got, kSent);
}

// A pseudo-terminal has no low-latency mode: the line opens all the same and, at the debug level
// only, traces that the driver refused it, naming the port.
TEST_F(UartLine, ADriverWithoutLowLatencyIsTracedAtTheDebugLevelOnly) {
    PtyPort port(links.path, 14);
    std::vector<std::string> traces;
    setTraceSink([&traces](std::string_view text) { traces.emplace_back(text); });
    struct Restore {
        ~Restore() {
            setTraceSink(nullptr);
            setLogLevel(0);
        }
    } restore;
    for (const int level : {LOG_DEBUG, LOG_INFO}) {
        SCOPED_TRACE(level);
        traces.clear();
        setLogLevel(level);
        auto line = open("uart://COM14");
        ASSERT_TRUE(line);
        EXPECT_FALSE(line->lowLatency());
        if (level == LOG_INFO) {
            EXPECT_TRUE(traces.empty()) << traces.front();
            continue;
        }
        ASSERT_EQ(traces.size(), 1u);
        EXPECT_EQ(traces[0].rfind(
                      "Serial port COM14 (" + port.link + "): the driver offers no low-latency mode (", 0),
                  0u)
            << traces[0];
        EXPECT_EQ(traces[0].back(), '\n');
    }
}

TEST_F(UartLine, OpeningDiscardsWhatThePortReceivedBefore) {
    PtyPort port(links.path, 8);
    // Held open as a device's own end would be, so the port keeps what is sent while no tool has it:
    // the answers to an interrupted session.
    const int held = ::open(fs::read_symlink(port.link).c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    const Bytes stale{0x55, 0x03, 0x00, 0x00, 0xA8};
    ASSERT_EQ(::write(port.master, stale.data(), stale.size()), static_cast<ssize_t>(stale.size()));
    // Wait until the port has it before the tool opens.
    for (int i = 0; i < 200; ++i) {
        int queued = 0;
        if (::ioctl(held, FIONREAD, &queued) == 0 && queued == static_cast<int>(stale.size()))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto line = open("uart://COM8");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->bitRate(), 9600u);
    const Bytes fresh{0x55, 0x3F, 0x01, 0x00, 0x6B, 0x04, 0xFC};
    ASSERT_EQ(::write(port.master, fresh.data(), fresh.size()), static_cast<ssize_t>(fresh.size()));
    Bytes got;
    uint8_t in[64];
    for (int i = 0; i < 20 && got.size() < fresh.size(); ++i) {
        const int32_t n = line->read(in, sizeof in);
        got.insert(got.end(), in, in + std::max(n, 0));
    }
    EXPECT_EQ(got, fresh);
    ::close(held);
}

TEST_F(UartLine, SetSpeedTakesStandardAndOddRatesAndReopenReturnsTo9600) {
    PtyPort port(links.path, 3);
    auto line = open("uart://COM3");
    ASSERT_TRUE(line);
    for (uint32_t rate : {115200u, 921600u, 250000u, 1000000u}) {
        EXPECT_TRUE(line->setSpeed(rate)) << rate;
        EXPECT_EQ(line->speed(), rate);
    }
    EXPECT_FALSE(line->setSpeed(0));
    ASSERT_TRUE(line->reopen());
    EXPECT_EQ(line->speed(), 9600u);
}

TEST(UartRate, ARateReadBackCountsWhenWithinTwoPercentOfTheOneAskedFor) {
    struct Case {
        uint32_t requested;
        uint32_t actual;
        bool matches;
    };
    // A driver that makes 115200 as 115384 runs it; one that kept 9600 or clamped to its maximum
    // does not; a port that reads back nothing runs nothing.
    for (const Case& c :
         {Case{115200, 115200, true}, Case{115200, 115384, true}, Case{115200, 112941, true},
          Case{115200, 117505, false}, Case{921600, 9600, false}, Case{3000000, 115200, false},
          Case{250000, 250000, true}, Case{115200, 0, false}, Case{0, 0, false}})
        EXPECT_EQ(uartRateMatches(c.requested, c.actual), c.matches)
            << c.requested << " read back as " << c.actual;
}

TEST_F(UartLine, SetTimeoutBoundsAReadThatGetsNothing) {
    PtyPort port(links.path, 4);
    auto line = open("uart://COM4");
    ASSERT_TRUE(line);
    line->setTimeout(20);
    uint8_t in[1024];
    EXPECT_EQ(line->read(in, sizeof in), 0);
}

TEST_F(UartLine, AnswerSplitByPausesArrivesWhole) {
    PtyPort port(links.path, 8);
    auto line = open("uart://COM8");
    ASSERT_TRUE(line);
    ASSERT_TRUE(line->setSpeed(921600));
    StandardTlmx tlmx(std::move(line));
    Bytes payload(300);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 7);
    const Bytes frame = StandardTlmx::frame(0x42, &payload);
    // The device sends the frame in three pieces with pauses between: each read returns a piece.
    std::thread device([&] {
        const size_t cut[] = {0, 3, 150, frame.size()};
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(::write(port.master, frame.data() + cut[i], cut[i + 1] - cut[i]),
                      static_cast<ssize_t>(cut[i + 1] - cut[i]));
        }
    });
    Bytes answer;
    EXPECT_EQ(tlmx.receivePacket(&answer), 0x42u);
    EXPECT_EQ(answer, payload);
    device.join();
}

TEST_F(UartLine, ReceiveWaitingOnASilentPortUsesNoCpu) {
    PtyPort port(links.path, 6);
    StandardTlmx tlmx(open("uart://COM6"));
    tlmx.setReceiveLimitMs(300);
    const double before = threadCpuMs();
    Bytes payload;
    EXPECT_THROW(tlmx.receivePacket(&payload), TimeoutException);
    EXPECT_LT(threadCpuMs() - before, kIdleWaitCpuMs);
}

TEST_F(UartLine, APortThatHangsUpWhileTheToolWaitsIsAnErrorNamingIt) {
    // The far end goes away while a receive waits, before or after it sent the start of an answer
    // (which a hang-up may discard).
    for (const bool bytesFirst : {false, true}) {
        SCOPED_TRACE(bytesFirst ? "bytes before the hang-up" : "nothing before the hang-up");
        const int number = bytesFirst ? 12 : 11;
        PtyPort port(links.path, number);
        auto line = open("uart://COM" + std::to_string(number));
        ASSERT_TRUE(line);
        EXPECT_TRUE(line->isOpen());
        PosixUartLine& raw = *line;
        StandardTlmx tlmx(std::move(line));
        tlmx.setReceiveLimitMs(10000); // without the check the receive ends in a time-out instead
        const Bytes start{0x55, 0x3F};
        if (bytesFirst) {
            ASSERT_EQ(::write(port.master, start.data(), start.size()), 2);
        }

        // A plain thread, not std::async: ThreadSanitizer does not check what std::async runs.
        std::promise<std::string> ended;
        std::future<std::string> result = ended.get_future();
        std::thread receiver([&] {
            Bytes payload;
            try {
                tlmx.receivePacket(&payload);
                ended.set_value("no error");
            } catch (const IoLineError& e) {
                ended.set_value(std::string("IoLineError: ") + e.what());
            } catch (const std::exception& e) {
                ended.set_value(std::string("another error: ") + e.what());
            }
        });
        port.hangUp();
        const bool done = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (!done)
            receiver.detach(); // fails below; joining would hold the suite for the answer limit
        else
            receiver.join();
        ASSERT_TRUE(done) << "the receive went on waiting after the port hung up";
        EXPECT_EQ(result.get(), "IoLineError: Serial port COM" + std::to_string(number) + " was removed");

        EXPECT_FALSE(raw.isOpen());
        Bytes request{1, 2, 3};
        EXPECT_THROW(tlmx.sendPacket(0x3F, &request), IoLineError) << "every later call fails the same way";
        EXPECT_THROW(raw.setSpeed(115200), IoLineError);
        EXPECT_FALSE(raw.reopen()) << "the terminal is gone";
        EXPECT_THROW(tlmx.sendPacket(0x3F, &request), IoLineError);
    }
}

TEST_F(UartLine, CancelFromAnotherThreadEndsAReceiveWaitingOnThePort) {
    PtyPort port(links.path, 9);
    StandardTlmx tlmx(open("uart://COM9")); // the full 50 s receive limit
    std::thread other([&] { tlmx.cancel(); });
    Bytes payload;
    EXPECT_EQ(tlmx.receivePacket(&payload), 0u); // within one read of the cancel, not after 50 s
    other.join();
}

TEST_F(UartLine, PortInUseIsRefusedAndFreedByClosing) {
    PtyPort port(links.path, 5);
    auto first = open("uart://COM5");
    ASSERT_TRUE(first);
    EXPECT_FALSE(open("uart://COM5"));
    first.reset();
    EXPECT_TRUE(open("uart://COM5"));
}

TEST_F(UartLine, ReopenOfNeverOpenedLineFails) {
    PosixUartLine line;
    EXPECT_FALSE(line.reopen());
    EXPECT_FALSE(line.open(0, "/dev/null"));
    EXPECT_FALSE(line.open(256, "/dev/null"));
    EXPECT_FALSE(line.open(1, "/dev/null")); // not a terminal
}

TEST_F(UartLineManager, AddressesAreMatchedWhole) {
    PtyPort p7(links.path, 7);
    PtyPort p255(links.path, 255);
    EXPECT_TRUE(open("uart://COM7"));
    EXPECT_TRUE(open("uart://COM007")); // decimal: leading zeros do not matter
    EXPECT_TRUE(open("uart://COM255"));
    for (const char* address : {"uart://com7", "uart://COM7x", "uart://COM", "uart://COMX", "uart://COM0",
                                "uart://COM256", "uart://COM99999999999", "tlmx://COM7", "uart://COM8"})
        EXPECT_FALSE(open(address)) << address;
}

TEST_F(UartLineManager, FixedRangesMapToLinuxDeviceNames) {
    struct Case {
        int port;
        const char* device;
    };
    for (const Case& c : {Case{1, "ttyS0"}, Case{32, "ttyS31"}, Case{33, "ttyUSB0"}, Case{64, "ttyUSB31"},
                          Case{65, "ttyACM0"}, Case{96, "ttyACM31"}})
        EXPECT_EQ(manager.devicePathFor(c.port), devices.path + "/" + c.device) << c.port;
    EXPECT_EQ(manager.devicePathFor(97), "");
    PtyPort link(links.path, 33);
    EXPECT_EQ(manager.devicePathFor(33), link.link); // a link overrides the fixed name
}

TEST_F(UartLineManager, ListsOnlyPortsBackedByADeviceInPortOrder) {
    PtyPort p12(links.path, 12);
    PtyPort p3(links.path, 3);
    fs::create_symlink(devices.path + "/gone", links.path + "/COM9"); // dangling
    fs::create_symlink("/dev/null", links.path + "/COMX");            // no number
    std::ofstream(links.path + "/COM10").put('x');                    // not a device
    EXPECT_EQ(manager.listAddresses(), (std::vector<std::string>{"uart://COM3", "uart://COM12"}));
}

TEST(LineManager, ListsTcpThenSerialPorts) {
    TempDir links;
    PtyPort p4(links.path, 4);
    PtyPort p1(links.path, 1);
    StandardLineManager manager(links.path);
    const std::vector<std::string> all = manager.listAddresses();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0], "tcp");
    EXPECT_NE(std::find(all.begin(), all.end(), "uart://COM1"), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "uart://COM4"), all.end());
}

TEST(LineManager, OpensSimulatedDeviceOnPtyThroughItsComLink) {
    TempDir links;
    class Echo : public devsim::PacketHandler {
    public:
        std::vector<devsim::SimPacket> handle(const devsim::SimPacket& r, devsim::Session&) override {
            return {devsim::SimPacket::withPayload(static_cast<uint8_t>(r.command + 1), r.payload)};
        }
        devsim::SimPacket refusal(const devsim::SimPacket&) const override {
            return devsim::SimPacket::header(0xEE);
        }
    };
    devsim::SimServer device(std::make_shared<Echo>());
    EXPECT_EQ(device.servePty(21, links.path), "uart://COM21");
    StandardLineManager manager(links.path);
    std::shared_ptr<Tlmx> tlmx = manager.open("uart://COM21");
    ASSERT_TRUE(tlmx);
    Bytes payload(3000, 0x55); // start marks inside the payload must not confuse either side
    Bytes sent = payload;
    tlmx->sendPacket(0x40, &sent);
    Bytes answer;
    EXPECT_EQ(tlmx->receivePacket(&answer), 0x41u);
    EXPECT_EQ(answer, payload);
    device.stop();
    EXPECT_FALSE(fs::exists(links.path + "/COM21"));
}

TEST_F(UartLine, CancelEndsAReadThatWouldWaitForSilence) {
    PtyPort port(links.path, 6); // nobody answers on the master
    auto line = open("uart://COM6");
    ASSERT_TRUE(line);
    uint8_t in[1024]; // nothing arriving: 1024 * 50 ms without a cancel
    // A plain thread, not std::async: ThreadSanitizer does not check what std::async runs.
    std::promise<int> got;
    std::future<int> waiting = got.get_future();
    std::thread reader([&] { got.set_value(line->read(in, sizeof in)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let the read start waiting
    line->cancel();
    const bool ended = waiting.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended)
        reader.detach(); // the check below fails; joining would hang the suite
    else
        reader.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(waiting.get(), 0);
    EXPECT_EQ(line->read(in, sizeof in), 0); // and every later one at once
}
