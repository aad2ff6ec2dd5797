// StandardL2blDriver against the simulated bootloader: the requests exactly as the device
// receives them, the answers' edge cases, fix-ups, speed negotiation and time-outs.
#include "tests/l2bl/simharness.h"

#include "device/blockdeviceregistry.h"
#include "l2bl/l2blblockdevice.h"
#include "tolvekio/bytereader.h"
#include "tolvekio/exceptions.h"

#include <gtest/gtest.h>

using namespace l2bltest;
using devsim::BootloaderSim;
using devsim::DeviceState;
using devsim::kCmdBuffer;
using devsim::kCmdInfo;
using devsim::kCmdSecure;
using devsim::kCmdSpeed;

namespace {

// A new simulated bootloader comes from each call, so cases that run in a loop do not see one
// another's blocks, requests or agreed rate.
std::shared_ptr<BootloaderSim> device(const DeviceState& s) {
    return std::make_shared<BootloaderSim>(s);
}

// The tests rely on these sizes and positions: block 63 is the last of medium 0, medium 1 has 16
// blocks of 1024 bytes, and 3 is the first index without a medium.
DeviceState threeMedia() {
    return deviceWithMedia({{{devsim::kMediumSfs | 2, 512, 64}},
                            {{devsim::kMediumCodeA, 1024, 16}},
                            {{devsim::kMediumOnefile, 512, 8}}});
}

using Request = std::pair<uint8_t, Bytes>;

// The line to an in-process device, with the two ways a host's line lets the tool down: it cannot
// run at another rate, or it fails (a port pulled out).
class FailingLine : public tolvekio::IoLine {
public:
    // The wrapper owns the real line and passes calls through until a test sets one of the two
    // flags. Both can be set in the middle of a test, so a driver can be initialized over a
    // working line first.
    explicit FailingLine(std::unique_ptr<tolvekio::IoLine> inner) : m_inner(std::move(inner)) {}
    bool refusesRates = false;
    bool failed = false;

    int32_t bytesAvailable() override { return m_inner->bytesAvailable(); }
    int32_t write(const uint8_t* bytes, uint32_t length) override {
        // Checking before the inner call means a failed line passes nothing on, so the device
        // records no request.
        check();
        return m_inner->write(bytes, length);
    }
    int32_t read(uint8_t* buffer, uint32_t capacity) override {
        check();
        return m_inner->read(buffer, capacity);
    }
    bool reopen() override { return m_inner->reopen(); }
    bool setSpeed(uint32_t bitsPerSecond) override {
        // A refusal returns false without touching the inner line and without throwing; turning it
        // into an error is left to the caller.
        return !refusesRates && m_inner->setSpeed(bitsPerSecond);
    }
    void setTimeout(uint32_t timeoutMs) override { m_inner->setTimeout(timeoutMs); }
    void cancel() override { m_inner->cancel(); }

private:
    void check() const {
        // The negotiation test compares this text word for word, which shows that the line's own
        // error reaches the caller unchanged.
        if (failed)
            throw tolvekio::IoLineError("Serial port COM3 was removed");
    }
    std::unique_ptr<tolvekio::IoLine> m_inner;
};

// A clock that moves a second per look: a receive limit passes without waiting for it.
tolvekio::MsClock racingClock() {
    // The counter lives behind a shared pointer so that copies of the clock go on from the same
    // time. The first look gives 1000, the second 2000, so a limit of 10 s is used up after about
    // ten looks.
    auto now = std::make_shared<uint32_t>(0);
    return [now] { return *now += 1000; };
}

} // namespace

TEST(L2blDriverOnSim, InitializeAsksFeaturesMediaInformationAndIdentityInOrder) {
    Harness h(device(threeMedia()));
    ASSERT_TRUE(h.driver->initialize(h.address));

    // Sub-command 1 asks for the features, 2 for the media list, 3 with an index for one medium's
    // information, and 4 for the identity. The three media of the list give three information
    // requests between the list and the identity.
    const std::vector<Request> expected = {{kCmdInfo, {0x01}},       {kCmdInfo, {0x02}},
                                           {kCmdInfo, {0x03, 0x00}}, {kCmdInfo, {0x03, 0x01}},
                                           {kCmdInfo, {0x03, 0x02}}, {kCmdInfo, {0x04}}};
    EXPECT_EQ(h.requests(), expected);

    const auto media = h.driver->blockDeviceRegistry()->devices();
    ASSERT_EQ(media.size(), 3u);
    EXPECT_EQ(media[1]->mediumType(), devsim::kMediumCodeA);
    EXPECT_EQ(media[1]->blockSize(), 1024u);
    EXPECT_EQ(media[1]->blockCount(), 16u);
    EXPECT_EQ(media[2]->mediumInfo(), (Bytes{2, 0xA5}));
    EXPECT_EQ(h.driver->systemType(), SystemType(202, 0));
    EXPECT_FALSE(h.driver->isSecureBootloader());
}

TEST(L2blDriverOnSim, FeaturesWithoutBit6OrOfAnotherKindStopInitializeBeforeTheMediaList) {
    struct Case {
        uint8_t kind;
        uint32_t features;
        bool accepted;
    };
    // Bit 6 is 0x40. The value 0xFFFFFFBF has every bit but that one, and 0x3F has just the six
    // below it, so neither a nonzero test nor a comparison by size would pass. The last two cases
    // have the right bit but a kind other than 1.
    for (const Case& c : {Case{1, 0x40, true}, Case{1, 0xFFFFFFBF, false}, Case{1, 0x3F, false},
                          Case{0, 0x40, false}, Case{2, 0x40, false}}) {
        DeviceState s = threeMedia();
        s.config.featuresKind = c.kind;
        s.config.features = c.features;
        Harness h(device(s));
        EXPECT_EQ(h.driver->initialize(h.address), c.accepted) << int(c.kind) << " " << c.features;
        if (!c.accepted) {
            // The features request is the sole one sent, so a device that does not qualify is not
            // asked for its media.
            EXPECT_EQ(h.requests(), (std::vector<Request>{{kCmdInfo, {0x01}}}));
        }
    }
}

TEST(L2blDriverOnSim, MediaListEntriesOfType0AreSkippedButKeepTheirIndex) {
    Harness h(device(deviceWithMedia(
        {{{0, 512, 8}}, {{devsim::kMediumSfs, 512, 64}}, {{devsim::kMediumOnefile, 256, 32}}})));
    ASSERT_TRUE(h.driver->initialize(h.address));

    auto registry = h.driver->blockDeviceRegistry();
    // Two devices are registered under 1 and 2, not renumbered to 0 and 1. Lookups go by the
    // media-list index, so index 0 finds nothing.
    EXPECT_EQ(registry->count(), 2);
    EXPECT_FALSE(registry->findDevice(0));
    ASSERT_TRUE(registry->findDevice(1));
    ASSERT_TRUE(registry->findDevice(2));
    EXPECT_EQ(registry->findDevice(2)->blockSize(), 256u);

    // Each information request names its medium by its media-list index, so every medium gets
    // its own description and not its predecessor's.
    const auto r = h.requests();
    // Features, list, two information requests and identity make five; the entry of type 0 is not
    // asked about.
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[2], Request(kCmdInfo, {0x03, 0x01}));
    EXPECT_EQ(r[3], Request(kCmdInfo, {0x03, 0x02}));
    EXPECT_EQ(registry->findDevice(1)->mediumInfo(), (Bytes{1, 0xA5}));
    EXPECT_EQ(registry->findDevice(2)->mediumInfo(), (Bytes{2, 0xA5}));

    // The block devices address their medium by its media-list index.
    auto onefile = std::dynamic_pointer_cast<L2blBlockDevice>(registry->findDevice(2));
    ASSERT_TRUE(onefile);
    // Block 31 is the last of the 32. The simulator is then asked for its medium 2 directly, so a
    // block sent to the device's position in the registry, 1, would not be found there.
    EXPECT_TRUE(onefile->writeBlock(31, Bytes(256, 0x3C)));
    EXPECT_EQ(h.sim->block(2, 31), Bytes(256, 0x3C));
}

TEST(L2blDriverOnSim, ShortOrEmptyMediaListsStillReachIdentification) {
    struct Case {
        int32_t announced;
        int32_t registered;
    };
    // The announced count is signed and need not match the entries. Announcing 5 with three
    // present registers three, and zero or negative counts register none. A negative count read as
    // unsigned would become a huge loop limit. None of this counts as a failure, and the identity
    // is still requested.
    for (const Case& c : {Case{5, 3}, Case{0, 0}, Case{-1, 0}, Case{INT32_MIN + 1, 0}}) {
        DeviceState s = threeMedia();
        s.config.announcedMediaCount = c.announced;
        Harness h(device(s));
        EXPECT_TRUE(h.driver->initialize(h.address)) << c.announced;
        EXPECT_EQ(h.driver->blockDeviceRegistry()->count(), c.registered) << c.announced;
        EXPECT_EQ(h.lastRequest(), Request(kCmdInfo, {0x04})) << c.announced;
        EXPECT_EQ(h.driver->systemType(), SystemType(202, 0));
    }
}

TEST(L2blDriverOnSim, IdentificationFixUpsFollowAddressAndVersionWord) {
    struct Case {
        uint32_t systemType;
        uint32_t version;
        uint16_t subtype;
        const char* address;
        SystemType expected;
        bool secure;
    };
    const Case cases[] = {
        {202, 0x00CA0100, 0, "usb://1234:5678:0", {203, 0}, false},
        {202, 0x00CA0100, 0, "USB://1234:5678:0", {202, 0}, false},
        {202, 0x00CA0100, 0, "uart://COM3", {202, 0}, false},
        {203, 0x00CB1000, 0, "uart://COM3", {203, 1}, false},
        {203, 0x00CB1FFF, 0, "uart://COM3", {203, 1}, false},
        {203, 0x00CB1FFF, 4, "uart://COM3", {203, 4}, false},
        {203, 0x00CB2000, 0, "uart://COM3", {203, 0}, false},
        {203, 0x00CB0FFF, 0, "uart://COM3", {203, 0}, false},
        {0xA0, 0x00A00100, 3, "uart://COM3", {0xA0, 3}, true},
        {0xA1, 0x00A00100, 0, "uart://COM3", {0xA1, 0}, false},
    };
    for (const Case& c : cases) {
        DeviceState s = threeMedia();
        s.config.systemType = c.systemType;
        s.config.versionWord = c.version;
        s.config.subtype = c.subtype;
        Harness h(device(s));
        // The address serves here as a text for the fix-ups; the requests travel over the
        // harness's in-process line whatever it says.
        ASSERT_TRUE(h.driver->initialize(c.address));
        EXPECT_EQ(h.driver->systemType(), c.expected) << c.systemType << " " << c.address << " " << c.version;
        EXPECT_EQ(h.driver->isSecureBootloader(), c.secure) << c.systemType;
    }
}

TEST(L2blDriverOnSim, BufferAndMediumRequestsCarryTheirPayloadBytesExactly) {
    Harness h(device(threeMedia()));
    ASSERT_TRUE(h.driver->initialize(h.address));
    h.sim->clearRequests();

    EXPECT_EQ(h.driver->readBuffer(2, 0, 512), Bytes(512, 0x00));
    // The payload is the buffer number, sub-command 2 for a read, a zero offset and the length,
    // low byte first: 512 is 0x0200 and goes out as 00 02.
    EXPECT_EQ(h.lastRequest(), Request(kCmdBuffer, {0x02, 0x02, 0x00, 0x00, 0x00, 0x02}));

    EXPECT_TRUE(h.driver->writeBuffer(0, 0, {0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(h.lastRequest(), Request(kCmdBuffer, {0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0xAA, 0xBB, 0xCC}));
    // An offset of 100 would show as 0x64 in the third byte, yet the request equals the one
    // before. A caller cannot fill a buffer piece by piece by counting up the offset.
    EXPECT_TRUE(h.driver->writeBuffer(0, 100, {0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(h.lastRequest(), Request(kCmdBuffer, {0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0xAA, 0xBB, 0xCC}))
        << "the offset is never sent";

    // Beyond the medium: the request goes out as given, the device refuses, the driver says false.
    EXPECT_FALSE(h.driver->storeBuffer(1, 0x01020304));
    EXPECT_EQ(h.lastRequest(), Request(kCmdBuffer, {0x01, 0x03, 0x04, 0x03, 0x02, 0x01}));
    EXPECT_FALSE(h.driver->loadBuffer(1, 0x01020304));
    EXPECT_EQ(h.lastRequest(), Request(kCmdBuffer, {0x01, 0x04, 0x04, 0x03, 0x02, 0x01}));
    EXPECT_FALSE(h.driver->eraseMedium(3));
    EXPECT_EQ(h.lastRequest(), Request(kCmdBuffer, {0x03, 0x05}));
    EXPECT_TRUE(h.driver->readBuffer(7, 0, 16).empty()) << "a refused read is empty";

    // Buffer 0 still holds AA BB CC from the writes above, since the refused requests left it
    // alone. The store puts it into the medium's last block, where the third byte is 0xCC.
    EXPECT_TRUE(h.driver->storeBuffer(0, 63));
    EXPECT_EQ(h.sim->block(0, 63)[2], 0xCC);
    // Erasing sets the bytes to 0xFF, which also removes the block just stored.
    EXPECT_TRUE(h.driver->eraseMedium(0));
    EXPECT_EQ(h.sim->block(0, 63), Bytes(512, 0xFF));
}

TEST(L2blDriverOnSim, SecureStreamSendsKeyIvHashAndTheDeviceRecordsTheFile) {
    DeviceState s = threeMedia();
    s.config.systemType = devsim::kSecureSystemType;
    s.config.secure = true;
    Harness h(device(s));
    ASSERT_TRUE(h.driver->initialize(h.address));
    ASSERT_TRUE(h.driver->isSecureBootloader());
    h.sim->clearRequests();

    // Different seeds give the four values different bytes, so an exchanged key and hash would be
    // noticed.
    const Bytes hash = pattern(32, 1), key = pattern(32, 2), iv = pattern(16, 3);
    const Bytes image = pattern(1024, 4);
    // The file number goes out as one byte, so 0x105 arrives as 5. The arguments are hash, key,
    // IV, but the payload carries key, IV, hash after 14 zero bytes: 2 + 14 + 32 + 16 + 32 = 96
    // bytes in all.
    EXPECT_TRUE(h.driver->secureStartFile(0x105, hash, key, iv));
    EXPECT_EQ(h.lastRequest(), Request(kCmdSecure, cat({{0x02, 0x05}, Bytes(14, 0), key, iv, hash})));
    EXPECT_TRUE(h.driver->secureUploadBlock(Bytes(image.begin(), image.begin() + 512)));
    EXPECT_EQ(h.lastRequest(), Request(kCmdSecure, cat({{0x03}, Bytes(image.begin(), image.begin() + 512)})));
    EXPECT_TRUE(h.driver->secureUploadBlock(Bytes(image.begin() + 512, image.end())));
    EXPECT_TRUE(h.driver->secureEndFile());
    // The end carries no length or checksum, just its sub-command. The device marks the file
    // complete and has the two 512-byte blocks joined in the order they were sent.
    EXPECT_EQ(h.lastRequest(), Request(kCmdSecure, {0x04}));

    const auto files = h.sim->secureFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].number, 5u);
    EXPECT_EQ(files[0].hash, hash);
    EXPECT_EQ(files[0].key, key);
    EXPECT_EQ(files[0].iv, iv);
    EXPECT_EQ(files[0].bytes, image);
    EXPECT_TRUE(files[0].complete);
}

// A secure bootloader that answers the blocks and the end of a file its own way.
class SecureAnswers : public BootloaderSim {
public:
    enum class Mode { Normal, WrongCommand, Silent };
    SecureAnswers(const DeviceState& s, Mode mode) : BootloaderSim(s), m_mode(mode) {}
    std::vector<devsim::SimPacket> handle(const devsim::SimPacket& r, devsim::Session& s) override {
        // The real handler runs first even when its answer is thrown away, so the device still
        // takes the block or ends the file. What the tool is told and what the device did can
        // therefore differ.
        std::vector<devsim::SimPacket> answers = BootloaderSim::handle(r, s);
        // The announcement, sub-command 2, keeps its normal answer in all modes. A test can thus
        // start a file successfully and meet the odd answers afterwards.
        const bool blockOrEnd = r.command == kCmdSecure && !r.payload.empty() && r.payload[0] != 0x02;
        if (!blockOrEnd || m_mode == Mode::Normal)
            return answers;
        if (m_mode == Mode::Silent)
            return {};
        // The packet is well formed and differs by its command alone, so the driver has to compare
        // the command to notice that it is not the answer.
        return {devsim::SimPacket::withPayload(kCmdBuffer, {})};
    }

private:
    Mode m_mode;
};

TEST(L2blDriverOnSim, SecureBlocksAndEndReportTheDevicesVerdict) {
    DeviceState s = threeMedia();
    s.config.systemType = devsim::kSecureSystemType;
    s.config.secure = true;
    const Bytes block(512, 1);

    // Blocks and an end with no file started: the device refuses both, and so does the driver.
    {
        Harness h(device(s));
        EXPECT_FALSE(h.driver->secureUploadBlock(block));
        EXPECT_FALSE(h.driver->secureEndFile());
        EXPECT_EQ(h.requests().size(), 2u) << "nothing is retried";
    }

    struct Case {
        const char* name;
        SecureAnswers::Mode mode;
        int refusedSub; // sub-command the fault plan refuses the first time, -1 none
    };
    const Case cases[] = {
        {"block refused", SecureAnswers::Mode::Normal, 0x03},
        {"end refused", SecureAnswers::Mode::Normal, 0x04},
        {"another command answers", SecureAnswers::Mode::WrongCommand, -1},
        {"no answer", SecureAnswers::Mode::Silent, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devsim::FaultPlan faults;
        // The plan names the command and sub-command in decimal, so the block case ends in ".3"
        // and the end case in ".4". The commands that are not named are answered as usual.
        if (c.refusedSub >= 0)
            faults = devsim::FaultPlan::parse({"refuse@" + std::to_string(kCmdSecure) + "." + std::to_string(c.refusedSub)});
        Harness h(std::make_shared<SecureAnswers>(s, c.mode), Transport::InProcess, faults);
        // In the silent mode the driver waits out its receive limit twice, for the block and for
        // the end; with this clock that takes no real time.
        h.tlmx->setClock(racingClock());
        ASSERT_TRUE(h.driver->secureStartFile(1, Bytes(32, 1), Bytes(32, 2), Bytes(16, 3)));
        const bool blockAccepted = h.driver->secureUploadBlock(block);
        const bool endAccepted = h.driver->secureEndFile();
        const bool answered = c.mode == SecureAnswers::Mode::Normal;
        // A verdict belongs to its own request: after a refused block the end is still accepted,
        // and the other way round. A wrong or missing answer makes both false, without an
        // exception.
        EXPECT_EQ(blockAccepted, answered && c.refusedSub != 0x03);
        EXPECT_EQ(endAccepted, answered && c.refusedSub != 0x04);
        const auto files = h.sim->secureFiles();
        ASSERT_EQ(files.size(), 1u);
        if (c.mode == SecureAnswers::Mode::Normal) {
            // A refused block is not recorded, so the file has 0 bytes; when the end is refused,
            // the block of 512 bytes was already taken.
            EXPECT_EQ(files[0].bytes.size(), c.refusedSub == 0x03 ? 0u : 512u);
        }
    }

    // A standard bootloader refuses the announcement, the first verdict of the stream.
    Harness standard(device(threeMedia()));
    EXPECT_FALSE(standard.driver->secureStartFile(1, Bytes(32, 1), Bytes(32, 2), Bytes(16, 3)));
}

TEST(L2blDriverOnSim, NegotiateSpeedTakesTheLastRateOfTheList) {
    DeviceState s = threeMedia();
    s.config.speeds = {115200, 921600, 460800};
    Harness h(device(s));
    ASSERT_TRUE(h.driver->initialize(h.address));
    h.sim->clearRequests();
    EXPECT_TRUE(h.driver->negotiateSpeed());
    // After the switch, block reads of the first medium check the line before anything is written.
    const Request check{kCmdBuffer, {0x00, 0x02, 0x00, 0x00, 0x00, 0x02}};
    EXPECT_EQ(h.requests(),
              (std::vector<Request>{
                  {kCmdSpeed, {0x01}}, {kCmdSpeed, cat({{0x02}, le32(460800)})}, check, check, check}));
    EXPECT_EQ(h.sim->agreedBitRate(), 460800u);
}

TEST(L2blDriverOnSim, MaxSpeedCapsTheRateAtTheLastOneWithinIt) {
    struct Case {
        uint32_t maxSpeed;
        uint32_t agreed; // 0: none is within the cap, nothing is set
    };
    for (const Case& c : {Case{0, 460800}, Case{500000, 460800}, Case{460800, 460800}, Case{400000, 115200},
                          Case{115200, 115200}, Case{9600, 0}}) {
        SCOPED_TRACE(c.maxSpeed);
        DeviceState s = threeMedia();
        s.config.speeds = {115200, 921600, 460800};
        Harness h(device(s));
        ASSERT_TRUE(h.driver->initialize(h.address));
        h.driver->setMaxSpeed(c.maxSpeed);
        EXPECT_EQ(h.driver->negotiateSpeed(), c.agreed != 0);
        EXPECT_EQ(h.sim->agreedBitRate(), c.agreed);
    }
}

TEST(L2blDriverOnSim, ALineThatDoesNotWorkAtTheNewRateFailsBeforeAnythingIsWritten) {
    // Every answer after the switch is damaged, as over a cable that cannot carry the rate.
    DeviceState s = threeMedia();
    s.config.speeds = {9600, 115200, 460800};
    Harness h(device(s), Transport::InProcess, devsim::FaultPlan::parse({"corrupt@buffer-read:1+"}));
    h.tlmx->setClock(racingClock());
    ASSERT_TRUE(h.driver->initialize(h.address));
    try {
        h.driver->negotiateSpeed();
        ADD_FAILURE() << "a line that carries no answer passed its check";
    } catch (const tolvekio::IoLineError& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("The line does not work at 460800 bit/s: no answer to readBuffer(0, 512)", 0),
                  0u)
            << text;
        EXPECT_NE(text.find("; try --max-speed 115200"), std::string::npos) << text;
    }
    EXPECT_EQ(h.sim->tally().writes, 0u);
}

TEST(L2blDriverOnSim, NegotiateSpeedWithoutRatesOrWithARefusalKeepsTheLine) {
    DeviceState empty = threeMedia();
    empty.config.speeds = {};
    Harness h(device(empty));
    bool switched = true;
    try {
        // The test accepts false or an exception for an empty list. What counts is that no request
        // to set a rate follows the one for the list.
        switched = h.driver->negotiateSpeed();
    } catch (const std::exception&) {
        switched = false; // reporting an empty list as an error is as good as false
    }
    EXPECT_FALSE(switched);
    EXPECT_EQ(h.requests(), (std::vector<Request>{{kCmdSpeed, {0x01}}})) << "no rate to set, nothing set";

    Harness refused(device(threeMedia()), Transport::InProcess,
                    devsim::FaultPlan::parse({"refuse@speed-set"}));
    EXPECT_FALSE(refused.driver->negotiateSpeed());
    // An agreed rate of 0 means that none was agreed. Two requests were made, the list and the
    // refused rate, so a refusal is not followed by a try at another rate.
    EXPECT_EQ(refused.sim->agreedBitRate(), 0u);
    EXPECT_EQ(refused.requests().size(), 2u);
}

TEST(L2blDriverOnSim, ALineThatCannotFollowTheAgreedRateOrFailsEndsTheNegotiationWithItsError) {
    DeviceState s = threeMedia();
    s.config.speeds = {9600, 115200};
    for (const bool lineFails : {false, true}) {
        SCOPED_TRACE(lineFails ? "the line fails" : "the line cannot switch");
        auto sim = device(s);
        devsim::SimServer server(sim);
        auto line = std::make_unique<FailingLine>(server.connectInProcess());
        // Moving the unique pointer hands over ownership but leaves the object where it is, so
        // this reference stays valid while the TLMX holds the line. It lets the test switch the
        // faults on later.
        FailingLine& failing = *line;
        auto tlmx = std::make_shared<tolvekio::StandardTlmx>(std::move(line));
        tlmx->setEmptyReadPauseMs(0);
        StandardL2blDriver driver(tlmx);
        ASSERT_TRUE(driver.initialize("uart://COM3"));
        sim->clearRequests();
        // The faults begin after initialize, so the negotiation is the first to meet them. One
        // round fails the line itself, the other just its change of rate.
        failing.refusesRates = !lineFails;
        failing.failed = lineFails;
        // The exception is caught by hand because its text matters: it must carry either the
        // line's own message or the address and the rate that could not be set.
        try {
            driver.negotiateSpeed();
            ADD_FAILURE() << "the negotiation went on as if the line had switched";
        } catch (const tolvekio::IoLineError& e) {
            EXPECT_STREQ(e.what(), lineFails ? "Serial port COM3 was removed"
                                             : "Unable to switch uart://COM3 to 115200 bit/s, the rate the "
                                               "device has switched to");
        }
        // A failed line ends it before the first request; a line that cannot switch only learns so
        // after the device has switched.
        EXPECT_EQ(sim->requests().size(), lineFails ? 0u : 2u);
        // When the line cannot switch, the device already runs at 115200 while the tool does not,
        // so the two can no longer talk. That is why this ends in an error and not in false, as a
        // refusal by the device does.
        EXPECT_EQ(sim->agreedBitRate(), lineFails ? 0u : 115200u);
    }
}

TEST(L2blDriverOnSim, TimeOutsEndInitializeAndNegotiationWithFalse) {
    // Whatever keeps the answers from the tool, it ends in a time-out that the two absorb, after the
    // first request and its retries.
    for (const uint32_t retries : {0u, 3u}) {
        for (const char* fault : {"noise=1", "corrupt:1+", "delay:1+=never", "lose:1+", "noise-in=1"}) {
            SCOPED_TRACE(std::string(fault) + ", retries " + std::to_string(retries));
            Harness h(device(threeMedia()), Transport::InProcess, devsim::FaultPlan::parse({fault}));
            h.tlmx->setClock(racingClock());
            h.driver->setRetries(retries);
            EXPECT_FALSE(h.driver->initialize(h.address));
            EXPECT_NE(h.driver->failureText().find("no answer"), std::string::npos)
                << h.driver->failureText();
            EXPECT_FALSE(h.driver->negotiateSpeed());
            EXPECT_EQ(h.driver->retries(), 2 * retries);
            const bool lost =
                std::string(fault).rfind("lose", 0) == 0 || std::string(fault).rfind("noise-in", 0) == 0;
            EXPECT_EQ(h.server.requests().size(), lost ? 0u : 2 * (retries + 1));
        }
    }
}

TEST(L2blDriverOnSim, TimeOutWaitingForTheNewRateAcknowledgementPropagates) {
    DeviceState s = threeMedia();
    s.config.speeds = {9600, 57600, 115200};
    for (const char* fault : {"corrupt@speed-set", "delay@speed-set=never"}) {
        SCOPED_TRACE(fault);
        Harness h(device(s), Transport::InProcess, devsim::FaultPlan::parse({fault}));
        h.tlmx->setClock(racingClock());
        // A time-out on the list request gives false, but here the rate has already been sent.
        // False would suggest an unchanged line, although the device may have switched, so the
        // exception is let through.
        EXPECT_THROW(h.driver->negotiateSpeed(), tolvekio::TimeoutException);
        EXPECT_EQ(h.sim->agreedBitRate(), 115200u) << "the device took the rate; the tool never heard so";
    }
}

TEST(L2blDriverOnSim, ShortIdentificationAnswerIsAStreamEndError) {
    // The two faults give an identification answer with no bytes and one that breaks off after 13.
    // Unlike a time-out, an answer that came but is too short is not absorbed by initialize; the
    // reader's exception reaches the caller.
    for (const char* fault : {"short-answer@identify=0", "short-answer@identify=13"}) {
        SCOPED_TRACE(fault);
        Harness h(device(threeMedia()), Transport::InProcess, devsim::FaultPlan::parse({fault}));
        EXPECT_THROW(h.driver->initialize(h.address), tolvekio::StreamEndException);
    }
}
