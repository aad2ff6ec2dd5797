// The remote-programming driver against the simulated service over a real TCP socket.
#include "tests/rpu/rpulink.h"

#include "rpu/restartcheck.h"
#include "tolvekio/bytereader.h"
#include "tolvekio/exceptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace rputest;
using devsim::RpuVerdict;
using devsim::SimPacket;

namespace {

// The nine ASCII digits are the customary check input for CRC algorithms; for the standard CRC-32
// the result is 0xCBF43926.
const Bytes kCheckDigits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// Tests the half-open range from "from" up to but not including "to". An empty range counts as
// zero; the caller must keep from <= to <= b.size(), since nothing is checked here.
bool allZero(const Bytes& b, size_t from, size_t to) {
    return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from),
                       b.begin() + static_cast<std::ptrdiff_t>(to), [](uint8_t x) { return x == 0; });
}

// ---- image preparation ----

TEST(RpuImage, Crc32IsTheStandardOne) {
    EXPECT_EQ(RpuDriver::crc32(kCheckDigits), 0xCBF43926u);
    EXPECT_EQ(RpuDriver::crc32({}), 0u);
}

// 1000 bytes are padded with zeros to 1024, two units of 512, and a third unit holds the trailer.
// The trailer's length and CRC describe the padded 1024 bytes, not the 1000 that were passed in.
TEST(RpuImage, Kind0Of1000BytesBecomes1536WithTrailer) {
    const Bytes data = pattern(1000);
    const Bytes image = RpuDriver::prepareImage(0, data);
    ASSERT_EQ(image.size(), 1536u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin()));
    EXPECT_TRUE(allZero(image, 1000, 1024));
    const Bytes padded(image.begin(), image.begin() + 1024);
    EXPECT_EQ(le32(image, 1024), 0u);
    EXPECT_EQ(le32(image, 1028), 1024u);
    EXPECT_EQ(le32(image, 1032), 0u);
    EXPECT_EQ(le32(image, 1036), RpuDriver::crc32(padded));
    EXPECT_EQ(le32(image, 1040), 0u);
    EXPECT_TRUE(allZero(image, 1044, 1536));
}

TEST(RpuImage, SizesPerKind) {
    struct Case {
        uint8_t kind;
        size_t in;
        size_t out;
    };
    // Sizes round up to a multiple of 512, and kind 0 gets one more unit for its trailer. 513
    // bytes of kind 0 become 1024 + 512 = 1536, while 1025 bytes of kind 8 become 1536 by padding
    // alone. Empty input stays empty except for kind 0.
    const Case cases[] = {
        {0, 0, 512}, {0, 1, 1024},  {0, 512, 1024}, {0, 513, 1536},  {1, 1000, 1024},
        {1, 0, 0},   {1, 512, 512}, {2, 3, 512},    {8, 1025, 1536}, {9, 0, 0},
    };
    for (const Case& c : cases) {
        const Bytes image = RpuDriver::prepareImage(c.kind, pattern(c.in));
        EXPECT_EQ(image.size(), c.out) << "kind " << int(c.kind) << ", " << c.in << " bytes";
        if (c.kind != 0) {
            EXPECT_TRUE(allZero(image, c.in, image.size()))
                << "kind " << int(c.kind) << " gets nothing appended";
        }
    }
}

TEST(RpuImage, EmptyKind0IsAZeroTrailerInOneUnit) {
    // Length 0 and the CRC-32 of nothing (0): the whole unit is zero.
    const Bytes image = RpuDriver::prepareImage(0, {});
    ASSERT_EQ(image.size(), 512u);
    EXPECT_TRUE(allZero(image, 0, 512));
}

TEST(RpuImage, NameFieldIsSixteenBytesOfUtf8) {
    EXPECT_EQ(RpuDriver::nameField("abc"), Bytes({'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // A name of 20 characters is cut to 16 bytes and then fills the field with no terminating
    // zero. Shorter names are filled up with zeros.
    const Bytes twenty = RpuDriver::nameField("abcdefghijklmnopqrst");
    EXPECT_EQ(twenty,
              Bytes({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'}));
    // "é" is two bytes in UTF-8.
    EXPECT_EQ(RpuDriver::nameField(QString::fromUtf8("\xC3\xA9.bin")),
              Bytes({0xC3, 0xA9, '.', 'b', 'i', 'n', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// ---- identification ----

TEST(RpuIdentify, SystemTypeIsZeroUntilIdentified) {
    RpuLink link(18);
    EXPECT_EQ(link.driver->systemType(), SystemType(0, 0));
    EXPECT_TRUE(link.sim->requests().empty()) << "the constructor sends nothing";
}

TEST(RpuIdentify, InitializeAsksIdentityThenSubCommandOne) {
    RpuLink link(18);
    ASSERT_TRUE(link.driver->initialize());
    EXPECT_EQ(link.driver->systemType(), SystemType(18, 2));
    const auto requests = link.sim->requests();
    // The whole request list is compared, so an extra packet or a changed order fails here.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].command, 0x3F);
    EXPECT_EQ(requests[0].payload, Bytes({0x04}));
    EXPECT_EQ(requests[1].command, 0x11);
    EXPECT_EQ(requests[1].payload, Bytes({0x01}));
}

TEST(RpuIdentify, VersionWordRules) {
    struct Case {
        uint32_t version;
        uint16_t reportedSubtype;
        int32_t subtype;
        bool padding;
    };
    // For these cases the upper half of the word must be 0x00CB in full; 0x01CB does not count.
    // From 0x1000 in the lower half the subtype becomes 1 whatever the device reported, and from
    // 0x101D padding mode is on too. 0x00CB0FFF with reported subtype 5 therefore keeps 5, while
    // 0x00CB1000 turns it into 1.
    const Case cases[] = {
        {0x00CB101D, 0, 1, true},  {0x00CB101C, 0, 1, false}, {0x00CB1000, 5, 1, false},
        {0x00CB1FFF, 7, 1, true},  {0x00CB0FFF, 5, 5, false}, {0x00CA101D, 7, 7, false},
        {0x01CB101D, 3, 3, false},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // Starts from a ready preset and replaces just the three fields under test. The
        // configuration has to be in place before requestId() asks for it.
        auto device = devsim::RpuSimulator::preset(202);
        devsim::RpuConfig config = device->config();
        config.systemType = 203;
        config.versionWord = c.version;
        config.subtype = c.reportedSubtype;
        device->setConfig(config);
        RpuLink link(device);
        ASSERT_TRUE(link.driver->requestId());
        SCOPED_TRACE(testing::Message() << std::hex << "version word 0x" << c.version);
        EXPECT_EQ(link.driver->systemType(), SystemType(203, c.subtype));
        EXPECT_EQ(link.driver->paddingMode(), c.padding);
        EXPECT_EQ(log.has("Enabling vesko-u crutch"), c.padding);
        EXPECT_TRUE(log.has("RpuDriver: requesting id"));
        EXPECT_TRUE(log.has("RpuDriver: got response: 3f"));
    }
}

// ---- bad answers ----

TEST(RpuBadAnswers, RefusalFailsItsStepWithItsWarningAndNothingFollows) {
    struct Case {
        const char* fault;
        std::function<bool(RpuDriver&)> step;
        const char* warning;
        size_t requestsSent; // the refused one last
    };
    // The count shows where the driver stopped. With "refuse@write-data:2" there is one create
    // request and two pieces, so 3, although the image of 2048 bytes has four pieces.
    const Case cases[] = {
        {"refuse@identify", [](RpuDriver& d) { return d.initialize(); }, "Invalid response", 1},
        {"refuse@session", [](RpuDriver& d) { return d.initialize(); }, "Invalid response", 2},
        {"refuse@create-file", [](RpuDriver& d) { return d.writeFile(0, 1, "top.rbf", pattern(1000)); },
         "Invalid response for RPU_CREATE_FILE", 1},
        {"refuse@write-data:2", [](RpuDriver& d) { return d.writeFile(0, 1, "top.rbf", pattern(4 * 512)); },
         "Invalid response for RPU_WRITE_DATA", 3},
        {"refuse@set-flags", [](RpuDriver& d) { return d.setFlags(1); }, "Invalid response for RPU_SET_FLAGS",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        LogCapture log;
        // Steps other than initialize() run on a driver that has not identified the device, which
        // keeps identification requests out of the count.
        RpuLink link(18, devsim::FaultPlan::parse({c.fault}));
        EXPECT_FALSE(c.step(*link.driver));
        EXPECT_EQ(log.count(c.warning), 1u);
        EXPECT_EQ(link.sim->requests().size(), c.requestsSent);
        // Does nothing in the cases that never created a file; the write cases must not leave an
        // upload that looks finished.
        for (const devsim::RpuFile& f : link.sim->uploads())
            EXPECT_EQ(f.verdict, RpuVerdict::Incomplete) << "an upload a refusal cut short is not complete";
    }
}

TEST(RpuBadAnswers, ShortIdentificationThrowsStreamEnd) {
    // Unlike a refusal, which makes initialize() return false, an answer that ends too early comes
    // out as an exception. The driver must not store a type before it has the complete answer.
    for (int bytes : {0, 4, 13}) {
        RpuLink link(18, devsim::FaultPlan::parse({"short-answer@identify=" + std::to_string(bytes)}));
        EXPECT_THROW(link.driver->initialize(), tolvekio::StreamEndException) << bytes << " bytes";
        EXPECT_EQ(link.driver->systemType(), SystemType(0, 0)) << "nothing is stored from a short answer";
    }
}

TEST(RpuBadAnswers, ConnectionResetMidTransferThrows) {
    // Create and two pieces are answered; the third piece meets a reset.
    RpuLink link(18, devsim::FaultPlan::parse({"reset@write-data:3"}));
    EXPECT_THROW(link.driver->writeFile(0, 1, "top.rbf", pattern(8 * 512)), tolvekio::IoLineError);
    const auto uploads = link.sim->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].verdict, RpuVerdict::Incomplete);
    // Just the two answered pieces are kept, 1024 of the 4096 bytes announced.
    EXPECT_EQ(uploads[0].bytes.size(), 2u * 512);
}

// ---- uploads ----

TEST(RpuUpload, CreateFileCarriesMediumKindSizeCrcAndName) {
    RpuLink link(18);
    ASSERT_TRUE(link.driver->initialize());
    const Bytes data = pattern(1000, 7);
    ASSERT_TRUE(link.driver->writeFile(3, 0, "app.mcu", data));

    // The announced size and CRC belong to the prepared image, with padding and trailer, and not
    // to the 1000 bytes given to writeFile().
    const Bytes image = RpuDriver::prepareImage(0, data);
    const auto creates = link.requestsOf(0x11, 0x02);
    ASSERT_EQ(creates.size(), 1u);
    // Sub-command 0x02, medium 3 and two zero bytes, followed by size, CRC and name.
    Bytes expected = {0x02, 3, 0, 0};
    // Both numbers go out with the lowest byte first: 1536 is 0x600 and becomes 00 06 00 00.
    for (uint32_t v : {1536u, RpuDriver::crc32(image)})
        for (int i = 0; i < 4; ++i)
            expected.push_back(static_cast<uint8_t>(v >> (8 * i)));
    const Bytes name = RpuDriver::nameField("app.mcu");
    expected.insert(expected.end(), name.begin(), name.end());
    EXPECT_EQ(creates[0].payload, expected);

    const auto uploads = link.sim->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].name, "app.mcu");
    EXPECT_EQ(uploads[0].medium, 3);
    EXPECT_EQ(uploads[0].bytes, image);
    EXPECT_EQ(uploads[0].verdict, RpuVerdict::Good);
    EXPECT_EQ(uploads[0].trailer, devsim::RpuTrailer::Good);
}

TEST(RpuUpload, PieceOffsetsWithAndWithoutPaddingMode) {
    struct Case {
        int model;
        uint32_t pieceBytes;
    };
    // Model 203 runs in padding mode and sends 528 bytes per piece, 512 of data and 16 zeros;
    // model 210 sends the bare 512.
    for (const Case c : {Case{203, 528}, Case{210, 512}}) {
        LogCapture log;
        RpuLink link(c.model);
        ASSERT_TRUE(link.driver->initialize());
        ASSERT_TRUE(link.driver->writeFile(0, 1, "top.rbf", pattern(1024)));
        const auto pieces = link.requestsOf(0x11, 0x03);
        ASSERT_EQ(pieces.size(), 2u) << "model " << c.model;
        for (size_t i = 0; i < pieces.size(); ++i) {
            const Bytes& p = pieces[i].payload;
            // Twelve bytes precede the data: four for the sub-command, four for the offset and
            // four for the length.
            ASSERT_EQ(p.size(), 12u + c.pieceBytes);
            EXPECT_EQ(Bytes(p.begin(), p.begin() + 4), Bytes({0x03, 0, 0, 0}));
            // Offsets count the bytes as sent, padding included. The second piece for model 203
            // starts at 528, not at 512.
            EXPECT_EQ(le32(p, 4), i * c.pieceBytes) << "offset of piece " << i;
            EXPECT_EQ(le32(p, 8), c.pieceBytes);
            // For model 210 this range is empty, so the check matters for 203 alone.
            EXPECT_TRUE(allZero(p, 12 + 512, p.size())) << "padding is zero";
        }
        EXPECT_TRUE(log.has("Write segment: " + std::to_string(c.pieceBytes)));
        const auto uploads = link.sim->uploads();
        ASSERT_EQ(uploads.size(), 1u);
        // The simulator has taken the padding out again. 1024 bytes of kind 1 are already two full
        // units, so the image equals the input.
        EXPECT_EQ(uploads[0].bytes, pattern(1024)) << "model " << c.model;
        EXPECT_EQ(uploads[0].verdict, RpuVerdict::Good);
    }
}

TEST(RpuUpload, EmptyImages) {
    RpuLink link(18);
    ASSERT_TRUE(link.driver->writeFile(0, 1, "empty.rbf", {}));
    EXPECT_TRUE(link.requestsOf(0x11, 0x03).empty()) << "kind 1: a file of length 0 and no data";
    ASSERT_TRUE(link.driver->writeFile(0, 0, "empty.mcu", {}));
    // The list covers the whole connection, but the kind 1 upload sent no piece, so this one
    // belongs to the kind 0 file.
    const auto pieces = link.requestsOf(0x11, 0x03);
    ASSERT_EQ(pieces.size(), 1u) << "kind 0: the trailer unit";
    EXPECT_EQ(le32(pieces[0].payload, 8), 512u);

    const auto uploads = link.sim->uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].announcedSize, 0u);
    EXPECT_EQ(uploads[0].verdict, RpuVerdict::Good);
    EXPECT_EQ(uploads[1].announcedSize, 512u);
    EXPECT_EQ(uploads[1].verdict, RpuVerdict::Good);
    EXPECT_EQ(uploads[1].trailer, devsim::RpuTrailer::Good);
}

// ---- flags ----

TEST(RpuFlags, AcknowledgedFlagsReturnTrue) {
    RpuLink link(18);
    EXPECT_TRUE(link.driver->setFlags(0));
    EXPECT_EQ(link.sim->lastFlags(), 0);
    const auto sets = link.requestsOf(0x11, 0x04);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].payload, Bytes({0x04, 0x00}));
}

TEST(RpuFlags, NoAnswerInTimeReturnsFalseWithoutAMessage) {
    LogCapture log;
    RpuLink link(18);
    link.silenceDevice();
    // setFlags() turns a time-out into false without logging the warning it gives for a refusal.
    // The single request below shows that it does not try again.
    EXPECT_FALSE(link.driver->setFlags(1));
    EXPECT_FALSE(log.has("Invalid response for RPU_SET_FLAGS"));
    EXPECT_EQ(link.requestsOf(0x11, 0x04).size(), 1u);
}

TEST(RpuFlags, TimeOutsPropagateFromOtherOperations) {
    RpuLink link(18);
    link.silenceDevice();
    // Here the time-out reaches the caller as an exception, in contrast to setFlags(). A caller of
    // initialize() or writeFile() has to handle both false and a throw.
    EXPECT_THROW(link.driver->initialize(), tolvekio::TimeoutException);
    EXPECT_THROW(link.driver->writeFile(0, 1, "top.rbf", pattern(10)), tolvekio::TimeoutException);
}

// ---- reboot and reconnection ----

TEST(RpuReboot, PacketPerSystemType) {
    struct Case {
        int model;
        uint8_t command;
        Bytes payload;
        bool workaround;
    };
    // Model 202 is restarted with command 0x02 and a payload of its own, and the driver logs that
    // it does so. The other two get command 0x3E with a single byte.
    const Case cases[] = {
        {202, 0x02, {0x02, 0x04, 0x00, 0x00, 0xFD, 0xFF, 0xFF, 0x0D, 0x00, 0x00, 0xA5}, true},
        {203, 0x3E, {0x01}, false},
        {18, 0x3E, {0x01}, false},
    };
    for (const Case& c : cases) {
        LogCapture log;
        RpuLink link(c.model);
        ASSERT_TRUE(link.driver->initialize());
        // Drops the identification requests, so that the list below holds nothing but the reboot
        // packet.
        link.sim->clearRequests();
        link.driver->reboot();
        // reboot() does not wait for an answer, so the test has to wait until the simulator has
        // acted before it looks at the requests.
        ASSERT_TRUE(link.sim->waitForReboot(1, kRebootLimitMs)) << "model " << c.model;
        const auto requests = link.sim->requests();
        ASSERT_EQ(requests.size(), 1u) << "one packet, no answer awaited";
        EXPECT_EQ(requests[0].command, c.command);
        EXPECT_EQ(requests[0].payload, c.payload);
        EXPECT_EQ(log.has("Activated vesko-t reboot workaround"), c.workaround);
    }
}

TEST(RpuReboot, ReconnectAfterTheRebootReachesTheSameDevice) {
    // Model 203 is used because it turns padding mode on, which makes a lost identity visible
    // after the reconnection.
    RpuLink link(203);
    ASSERT_TRUE(link.driver->initialize());
    link.driver->reboot();
    ASSERT_TRUE(link.sim->waitForReboot(1, kRebootLimitMs));
    ASSERT_TRUE(link.driver->reconnect());
    EXPECT_TRUE(link.driver->setFlags(0)) << "the same driver goes on over the new connection";
    // One connection from the start and one from reconnect().
    EXPECT_EQ(link.server.connectionsAccepted(), 2u);
    EXPECT_TRUE(link.driver->paddingMode()) << "identity is kept across the reconnection";
}

TEST(RpuReboot, ReconnectFailsWhileTheDeviceIsAway) {
    RpuLink link(18, devsim::FaultPlan::parse({"never-return"}));
    link.driver->reboot();
    // Without this wait the attempt could reach the device before it has gone down.
    ASSERT_TRUE(link.sim->waitForReboot(1, kRebootLimitMs));
    EXPECT_FALSE(link.driver->reconnect());
    // A failed attempt returns false and leaves the driver fit for another call.
    EXPECT_FALSE(link.driver->reconnect());
}

TEST(RpuReboot, ReconnectSucceedsAfterRefusedAttempts) {
    auto device = devsim::RpuSimulator::preset(18);
    // With no time spent away, the refusals below come from the fault plan and not from a device
    // that is still restarting.
    device->setRebootMs(0);
    devsim::SimServer server(device, devsim::FaultPlan::parse({"refuse-reconnect=2"}));
    auto tlmx = std::make_shared<tolvekio::StandardTlmx>(device->connectInProcess(server));
    tlmx->setEmptyReadPauseMs(0);
    tlmx->setReceiveLimitMs(kReceiveLimitMs);
    RpuDriver driver(tlmx);
    ASSERT_TRUE(driver.initialize());
    EXPECT_TRUE(driver.reconnect()) << "no reboot yet: nothing is refused";
    driver.reboot();
    // "refuse-reconnect=2" counts from the reboot: two attempts fail and the third gets through.
    EXPECT_FALSE(driver.reconnect());
    EXPECT_FALSE(driver.reconnect());
    EXPECT_TRUE(driver.reconnect());
    EXPECT_TRUE(driver.setFlags(0));
}

// ---- confirming a restart ----

// A service that closes the connection right after acknowledging flags 3, and says when it did.
class ClosesAfterFlags : public devsim::RpuSimulator {
public:
    using RpuSimulator::RpuSimulator;
    // Marks the session first and then lets the base class build the answer, so the
    // acknowledgement still goes out before the connection closes. The payload is what setFlags(3)
    // sends.
    std::vector<SimPacket> handle(const SimPacket& r, devsim::Session& s) override {
        if (r.command == 0x11 && r.payload == Bytes{0x04, 0x03})
            s.closeAfterReply();
        return RpuSimulator::handle(r, s);
    }
    // The base class runs before the lock is taken, so m_closedLock is never held during its code.
    void connectionClosed() override {
        RpuSimulator::connectionClosed();
        std::lock_guard<std::mutex> guard(m_closedLock);
        m_closed = true;
        m_closedChanged.notify_all();
    }
    // Returns false if the connection is still open after kRebootLimitMs. The predicate also
    // covers a close that came before the call, which sends no further notification.
    bool waitClosed() {
        std::unique_lock<std::mutex> guard(m_closedLock);
        return m_closedChanged.wait_for(guard, std::chrono::milliseconds(kRebootLimitMs), [&] { return m_closed; });
    }

private:
    std::mutex m_closedLock;
    std::condition_variable m_closedChanged;
    // Guarded by m_closedLock and never set back, so one object can report just one close.
    bool m_closed = false;
};

// The check's waits, really slept; never stopped.
bool sleepFor(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // True tells the check to carry on; a wait that returns false ends it with the verdict
    // Stopped.
    return true;
}

// 1000 ms in steps of 100 ms leave room for about ten probes, which is where the 10 in the cases
// below comes from.
constexpr int kCheckWaitMs = 1000;
constexpr int kCheckIntervalMs = 100;

TEST(RpuRestartCheck, EvidenceTellsARestartFromARefusedLostOrDroppedRequest) {
    using V = RestartCheck::Verdict;
    struct Case {
        const char* name;
        int model;
        std::vector<std::string> faults;
        V verdict;
        bool restarted; // what the device really did within the wait
        size_t probes;  // identification requests that reached the device after the request, at least
    };
    const Case cases[] = {
        // Closes the request's connection (proves nothing), then refuses a new one.
        {"restart", 18, {}, V::Restarted, true, 0},
        {"restart through the reset register", 202, {}, V::Restarted, true, 0},
        // Answers the first probes, then resets the held connection as it goes down.
        {"runs on for 300 ms", 18, {"reboot-late=300"}, V::Restarted, true, 2},
        // Resets the request's connection before the first probe: the new one is refused.
        {"runs on for 30 ms", 18, {"reboot-late=30"}, V::Restarted, true, 0},
        // Back at once, leaving the old connection open: the first probe meets a reset.
        {"back within 300 ms", 18, {"reboot-fast"}, V::Restarted, true, 0},
        {"never back", 202, {"never-return"}, V::Restarted, true, 0},
        {"refused", 18, {"reboot-refused"}, V::RebootRefused, false, 0},
        {"refused through the reset register", 202, {"reboot-refused"}, V::RebootRefused, false, 0},
        // Answers every probe on the request's connection to the end.
        {"lost", 18, {"reboot-lost"}, V::StillRunning, false, 10},
        // The request's connection ends; a new one is taken and answers to the end.
        {"dropped", 18, {"reboot-dropped"}, V::StillRunning, false, 10},
        {"reset at the request", 18, {"reset@reboot"}, V::StillRunning, false, 10},
        // Still finishing its flash writes when the wait is over.
        {"runs on past the wait", 202, {"reboot-late=3000"}, V::StillRunning, false, 10},
        // Silence proves nothing: a device whose answers never come is not taken for a restarted one.
        {"silent", 18, {"reboot-lost", "delay@identify:2+=never"}, V::Unconfirmed, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        RpuLink link(c.model, devsim::FaultPlan::parse(c.faults));
        link.sim->setRebootMs(kCheckWaitMs); // away through the whole wait
        // This sends the connection's own identification request. In the "silent" case the fault
        // begins with the second one, so this one is answered and the probes are not.
        ASSERT_TRUE(link.driver->initialize());
        ASSERT_TRUE(link.driver->connectionOpen());
        ASSERT_TRUE(link.driver->reboot());
        RestartCheck check(*link.driver, sleepFor);
        EXPECT_EQ(check.run(kCheckWaitMs, kCheckIntervalMs), c.verdict);
        // The verdict is what the driver's side concluded; this compares it with what the
        // simulator did. For "runs on past the wait" the count is still 0, because the restart is
        // due at 3000 ms.
        EXPECT_EQ(link.sim->rebootCount(), c.restarted ? 1u : 0u) << "what the device really did";
        const size_t probes = link.requestsOf(kRpuCmdIdentify).size() - 1; // less the connection's own
        EXPECT_GE(probes, c.probes);
        // Where the evidence is there from the start, the check must end early. More than one
        // probe would mean that it kept asking although the answer was already known.
        if (c.probes == 0 && c.restarted) {
            EXPECT_LE(probes, 1u) << "the evidence came without the probes of the whole wait";
        }
    }
}

// A device whose old connection closed at the request and that answers no connection attempt at
// all (its accept queue is full, so the attempts hear nothing) gives no evidence: silence is not a
// refusal.
TEST(RpuRestartCheck, AConnectionAttemptNobodyAnswersIsNoRefusal) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port stays zero, so the kernel picks a free one, and getsockname() reports which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of 0 keeps the queue as short as possible; on Linux it still holds one finished
    // connection, which the filler takes up.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    const int port = ntohs(addr.sin_port);

    auto line = std::make_unique<tolvekio::TCPLine>("127.0.0.1", port);
    // Longer than kRpuRefusedWithinMs, so an attempt that runs into its time-out ends later than
    // that limit.
    line->setConnectTimeout(kRpuRefusedWithinMs + 200);
    ASSERT_TRUE(line->connect());
    // Takes the driver's connection out of the queue before the filler dials. In the other order
    // the filler would find the place taken.
    const int device = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(device, 0);
    tolvekio::TCPLine filler("127.0.0.1", port); // fills the accept queue: later attempts go unanswered
    ASSERT_TRUE(filler.connect());

    auto tlmx = std::make_shared<tolvekio::StandardTlmx>(std::move(line));
    tlmx->setReceiveLimitMs(kReceiveLimitMs);
    RpuDriver driver(tlmx);
    ASSERT_TRUE(driver.reboot());
    ::close(device); // the request's connection ends with the request

    LogCapture log;
    testing::internal::CaptureStdout(); // "Can't connect" once per attempt
    RestartCheck check(driver, sleepFor);
    // The wait and the interval are equal, which keeps the run short; the attempt nobody answers
    // still has to be logged at least once.
    EXPECT_EQ(check.run(kRpuRefusedWithinMs / 2, kRpuRefusedWithinMs / 2),
              RestartCheck::Verdict::Unconfirmed);
    testing::internal::GetCapturedStdout();
    EXPECT_GE(log.count("RestartCheck: nobody answered a new connection"), 1u);
    ::close(listener);
}

TEST(RpuRestartCheck, AStopEndsTheWatchAtOnce) {
    RpuLink link(18, devsim::FaultPlan::parse({"reboot-lost"}));
    ASSERT_TRUE(link.driver->initialize());
    ASSERT_TRUE(link.driver->reboot());
    int waits = 0;
    // The callback does not sleep: it says carry on twice and stop at the third call. The ten
    // minutes asked for must not matter after that.
    RestartCheck check(*link.driver, [&](int) { return ++waits < 3; });
    EXPECT_EQ(check.run(600000, kCheckIntervalMs), RestartCheck::Verdict::Stopped);
}

TEST(RpuRestartCheck, AConnectionClosedBeforeTheRequestIsSeenWithoutSendingAnything) {
    auto device = std::make_shared<ClosesAfterFlags>(devsim::makeRpuPreset(18));
    RpuLink link(device);
    ASSERT_TRUE(link.driver->initialize());
    ASSERT_TRUE(link.driver->setFlags(3)) << "acknowledged, then the device hangs up";
    // The acknowledgement arrives before the connection is closed, so the test waits for the close
    // itself before it looks at the line.
    ASSERT_TRUE(device->waitClosed());
    const size_t before = link.sim->requests().size();
    EXPECT_FALSE(link.driver->connectionOpen());
    uint32_t command = 0;
    // Starts as true, so the check below passes just when watchConnection() really writes false.
    bool probeSent = true;
    EXPECT_EQ(link.driver->watchConnection(true, kReceiveLimitMs, &command, &probeSent),
              RpuDriver::LineEvent::Closed);
    EXPECT_FALSE(probeSent);
    EXPECT_EQ(link.sim->requests().size(), before) << "nothing is sent to a closed connection";

    // A reboot request sent anyway cannot reach the device.
    link.driver->reboot();
    // The result of reboot() is not looked at, because the socket may still accept the bytes after
    // the other side has closed. The simulator's count settles whether the request arrived.
    EXPECT_EQ(link.sim->rebootCount(), 0u);
}

TEST(RpuRestartCheck, AnErrorWhileSendingTheRequestIsReportedNotThrown) {
    RpuLink link(18);
    ASSERT_TRUE(link.driver->initialize());
    link.server.stop(); // the device goes away with the connection
    // The first write after a close may still be taken by the socket; a read then sees the close.
    std::vector<uint8_t> scratch;
    EXPECT_THROW(link.tlmx->receivePacket(&scratch), tolvekio::IoLineError);
    // reboot() turns the line error into false, whereas writeFile() lets such an error through to
    // its caller.
    EXPECT_FALSE(link.driver->reboot());
}

// ---- the whole remote upgrade ----

TEST(RpuUpgrade, TwoFilesFlagsRebootReconnectCommitInstallsThem) {
    RpuLink link(202);
    ASSERT_TRUE(link.driver->initialize());
    // 3000 bytes of kind 0 become 3072 plus a trailer unit, 3584 in all; 5000 bytes of kind 1
    // become 5120 with no trailer.
    const Bytes mcu = pattern(3000, 3);
    const Bytes rbf = pattern(5000, 5);
    ASSERT_TRUE(link.driver->writeFile(0, 0, "new.mcu", mcu));
    ASSERT_TRUE(link.driver->writeFile(1, 1, "top.rbf", rbf));
    // Flags 1 before the reboot make the device start the uploaded files, which are then Pending.
    // Flags 0 after the reconnection make them Installed, so the order of these calls is
    // essential.
    ASSERT_TRUE(link.driver->setFlags(1));
    link.driver->reboot();
    ASSERT_TRUE(link.sim->waitForReboot(1, kRebootLimitMs));
    EXPECT_EQ(link.sim->bootState(), devsim::RpuBootState::Pending);
    ASSERT_TRUE(link.driver->reconnect());
    ASSERT_TRUE(link.driver->setFlags(0));

    EXPECT_EQ(link.sim->bootState(), devsim::RpuBootState::Installed);
    const auto installed = link.sim->installed();
    // Searches the local copy, so the iterators stay valid however the simulator changes. A
    // missing name gives end(), which the two assertions rule out before anything is dereferenced.
    auto find = [&](const std::string& name) {
        return std::find_if(installed.begin(), installed.end(),
                            [&](const devsim::RpuFile& f) { return f.name == name; });
    };
    ASSERT_NE(find("new.mcu"), installed.end());
    ASSERT_NE(find("top.rbf"), installed.end());
    for (const auto& [name, data, kind] :
         {std::make_tuple("new.mcu", mcu, 0), std::make_tuple("top.rbf", rbf, 1)}) {
        const devsim::RpuFile& f = *find(name);
        const Bytes image = RpuDriver::prepareImage(static_cast<uint8_t>(kind), data);
        EXPECT_EQ(f.verdict, RpuVerdict::Good) << name;
        EXPECT_EQ(f.crc, RpuDriver::crc32(image)) << name;
        EXPECT_EQ(f.announcedCrc, f.crc) << name;
        EXPECT_EQ(f.bytes, image) << name;
    }
    EXPECT_TRUE(link.sim->pending().empty());
    const auto previous = link.sim->previous();
    ASSERT_EQ(previous.size(), 2u) << "the factory firmware is kept as the previous one";
    EXPECT_EQ(previous[0].name, "factory.mcu");
}

TEST(RpuUpgrade, RollBackReturnsToTheInstalledFirmware) {
    RpuLink link(18);
    // A copy taken before the upload, used later both to show that the firmware changed and that
    // it came back.
    const auto factory = link.sim->installed();
    ASSERT_TRUE(link.driver->initialize());
    ASSERT_TRUE(link.driver->writeFile(0, 0, "factory.mcu", pattern(700)));
    ASSERT_TRUE(link.driver->setFlags(1));
    link.driver->reboot();
    ASSERT_TRUE(link.sim->waitForReboot(1, kRebootLimitMs));
    ASSERT_TRUE(link.driver->reconnect());
    EXPECT_NE(link.sim->running(), factory) << "the new firmware runs on trial";

    // Flags 0 were never sent, so the new firmware is still on trial. Flags 3 followed by a reboot
    // drop it and bring back the installed set.
    ASSERT_TRUE(link.driver->setFlags(3));
    link.driver->reboot();
    // The count runs from the start of the simulator, so the second reboot is awaited as 2;
    // waiting for 1 would return at once.
    ASSERT_TRUE(link.sim->waitForReboot(2, kRebootLimitMs));
    ASSERT_TRUE(link.driver->reconnect());
    EXPECT_EQ(link.sim->bootState(), devsim::RpuBootState::Installed);
    EXPECT_EQ(link.sim->running(), factory);
    EXPECT_TRUE(link.sim->pending().empty());
}

} // namespace
