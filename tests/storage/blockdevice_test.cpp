// Block devices over the real driver, with a scripted packet channel standing in for the device:
// the exact requests a block operation makes, and what the driver keeps out of the log.

#include "device/blockdeviceregistry.h"
#include "l2bl/l2blblockdevice.h"
#include "l2bl/standardl2bldriver.h"
#include "tests/storage/storagetestsupport.h"
#include "tolvekio/tlmx.h"

#include <functional>

using namespace storagetest;

namespace {

// Drives block devices through the real driver against a fake packet channel, then compares the
// requests that were recorded. A device call makes the driver send a packet; the channel stores it
// and, when the reply is fetched, hands that same request to a replaceable answer function. A
// reply repeating the request's command byte counts as success, one with command 0x00 as a
// refusal. In the block requests the first payload byte is the medium index and the second the
// sub-command. Further tests cover the device registry, log contents, the media list and speed
// negotiation.
struct Packet {
    uint8_t command;
    Bytes payload;
    bool operator==(const Packet& o) const { return command == o.command && payload == o.payload; }
};

std::ostream& operator<<(std::ostream& os, const Packet& p) {
    os << std::hex << int(p.command) << ":";
    for (uint8_t b : p.payload)
        os << ' ' << int(b);
    return os;
}

// Answers each request through `answer` (command byte and payload of the reply).
class ScriptedTlmx : public tolvekio::Tlmx {
public:
    // Called at reply time, so a test may swap it between operations; the default accepts any
    // request and returns no data.
    std::function<Packet(const Packet&)> answer = [](const Packet& request) {
        return Packet{request.command, {}};
    };
    std::vector<Packet> sent;
    std::vector<uint32_t> speeds;

    int32_t bytesAvailable() override { return 0; }
    uint32_t receivePacket(std::vector<uint8_t>* payload) override {
        // Needs a sendPacket before it, as back() on an empty vector is undefined: a test may
        // clear the sent list between operations, not inside one.
        const Packet reply = answer(sent.back());
        if (!reply.payload.empty())
            *payload = reply.payload;
        return reply.command;
    }
    void sendPacket(uint8_t command, std::vector<uint8_t>* payload) override {
        sent.push_back({command, payload ? *payload : Bytes{}});
    }
    void setReadSize(int32_t) override {}
    void setPayloadAlignment(int32_t) override {}
    void cancel() override {}
    bool reopen() override { return true; }
    bool setSpeed(uint32_t rate) override {
        speeds.push_back(rate);
        return true;
    }
    void setTimeout(uint32_t) override {}
};

class BlockDeviceOverDriver : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedTlmx> tlmx = std::make_shared<ScriptedTlmx>();
    // Declaration order matters: the channel must exist before the driver that takes it, and the
    // driver before the device.
    StandardL2blDriver driver{tlmx};
    L2blBlockDevice device{driver, 2, 512, 64, 0x10000000};
};

// Refuses requests whose sub-command (second payload byte) is `refused`.
std::function<Packet(const Packet&)> refusing(uint8_t refused, Bytes readAnswer = pattern(512)) {
    return [=](const Packet& request) {
        if (request.payload.size() > 1 && request.payload[1] == refused)
            return Packet{0x00, {}};
        return Packet{request.command,
                      request.payload.size() > 1 && request.payload[1] == 2 ? readAnswer : Bytes{}};
    };
}

} // namespace

TEST_F(BlockDeviceOverDriver, ReadBlockLoadsThenReadsTheBuffer_AndARefusedLoadGivesNoBlock) {
    tlmx->answer = refusing(0xEE, pattern(512, 3));
    // Sub-command 4 loads block 7, its number sent as four bytes, lowest first. Sub-command 2 then
    // reads the buffer; its last two bytes 00 02 are the count 0x0200 = 512.
    EXPECT_EQ(device.readBlock(7), pattern(512, 3));
    EXPECT_EQ(tlmx->sent, (std::vector<Packet>{{0x03, {2, 4, 7, 0, 0, 0}}, {0x03, {2, 2, 0, 0, 0, 2}}}));

    // After a refused load the buffer holds some other block: it is not read as this one.
    tlmx->sent.clear();
    tlmx->answer = refusing(4, pattern(512, 3));
    EXPECT_TRUE(device.readBlock(7).empty());
    EXPECT_EQ(tlmx->sent, (std::vector<Packet>{{0x03, {2, 4, 7, 0, 0, 0}}}));

    tlmx->answer = refusing(2);
    EXPECT_TRUE(device.readBlock(7).empty());
}

TEST_F(BlockDeviceOverDriver, WriteBlockWritesThenStores_AndReportsARefusedStore) {
    const Bytes data = {0xAA, 0xBB, 0xCC};
    // Sub-command 1 fills the buffer with a count of 3, then sub-command 3 stores it to the block,
    // whose number 0x01020304 goes out as 04 03 02 01.
    EXPECT_TRUE(device.writeBlock(0x01020304, data));
    EXPECT_EQ(tlmx->sent, (std::vector<Packet>{{0x03, {2, 1, 0, 0, 3, 0, 0xAA, 0xBB, 0xCC}},
                                               {0x03, {2, 3, 4, 3, 2, 1}}}));
    tlmx->sent.clear();
    tlmx->answer = refusing(3);
    EXPECT_FALSE(device.writeBlock(7, data));
    EXPECT_EQ(tlmx->sent.size(), 2u);
}

TEST_F(BlockDeviceOverDriver, RefusedBufferWriteStoresNothing) {
    // Storing now would copy whatever the buffer held before onto the block.
    tlmx->answer = refusing(1);
    EXPECT_FALSE(device.writeBlock(7, pattern(512)));
    ASSERT_EQ(tlmx->sent.size(), 1u);
    EXPECT_EQ(tlmx->sent[0].payload[1], 1);
}

TEST_F(BlockDeviceOverDriver, BlocksTooLargeForTheBufferCommandsAreNotSent) {
    // The count travels in 16 bits, so 70000 would be cut to 70000 - 65536 = 4464. The read stops
    // after its load, the write before sending anything.
    L2blBlockDevice huge(driver, 1, 70000, 4, 0x10000000);
    EXPECT_TRUE(huge.readBlock(0).empty());
    EXPECT_FALSE(huge.writeBlock(0, Bytes(70000, 0)));
    for (const Packet& p : tlmx->sent)
        EXPECT_NE(p.payload.at(1), 2) << "a read request with a cut count was sent";
    EXPECT_EQ(tlmx->sent.size(), 1u); // only the load
}

TEST_F(BlockDeviceOverDriver, EraseAndInformationPassThrough) {
    EXPECT_TRUE(device.erase());
    EXPECT_EQ(tlmx->sent.back(), (Packet{0x03, {2, 5}}));
    EXPECT_TRUE(device.mediumInfo().empty());
    device.setMediumInfo({1, 2, 3});
    EXPECT_EQ(device.mediumInfo(), (Bytes{1, 2, 3}));
    EXPECT_EQ(device.mediumLabel(), "medium 2");
    EXPECT_EQ(device.blockSize(), 512u);
    EXPECT_EQ(device.blockCount(), 64u);
    EXPECT_EQ(device.mediumType(), 0x10000000u);
}

TEST(BlockDeviceRegistry, KeepsDuplicatesInOrderAndFindsTheFirst) {
    BlockDeviceRegistry registry;
    EXPECT_TRUE(registry.devices().empty());
    EXPECT_FALSE(registry.findDevice(1));
    auto a = std::make_shared<MemoryBlockDevice>(512, 1);
    auto b = std::make_shared<MemoryBlockDevice>(512, 2);
    EXPECT_TRUE(registry.addDevice(1, a));
    EXPECT_TRUE(registry.addDevice(1, b));
    EXPECT_EQ(registry.devices(), (std::vector<std::shared_ptr<BlockDevice>>{a, b}));
    EXPECT_EQ(registry.findDevice(1), a);
}

TEST(L2blDriverUnit, SecureStartFileSendsTheKeyButNeverLogsIt) {
    auto tlmx = std::make_shared<ScriptedTlmx>();
    StandardL2blDriver driver(tlmx);
    const Bytes key = {0xDE, 0xAD, 0xBE, 0xEF, 0x13, 0x57, 0x9B, 0xDF,
                       0xDE, 0xAD, 0xBE, 0xEF, 0x24, 0x68, 0xAC, 0xE0};
    const Bytes iv = {0xC0, 0xFF, 0xEE, 0x11, 0xC0, 0xFF, 0xEE, 0x22,
                      0xC0, 0xFF, 0xEE, 0x33, 0xC0, 0xFF, 0xEE, 0x44};
    const Bytes hash = {0xAB, 0xCD, 0xEF, 0x01};
    LogCapture log;
    EXPECT_TRUE(driver.secureStartFile(0x105, hash, key, iv));

    // Of 0x105 just the low byte 05 is sent. The first part is zero-filled to 16 bytes, then come
    // 16 of key, 16 of IV and 4 of hash, 52 in all.
    Bytes expected = {0x02, 0x05};
    expected.resize(16, 0);
    expected.insert(expected.end(), key.begin(), key.end());
    expected.insert(expected.end(), iv.begin(), iv.end());
    expected.insert(expected.end(), hash.begin(), hash.end());
    ASSERT_EQ(tlmx->sent.size(), 1u);
    EXPECT_EQ(tlmx->sent[0], (Packet{0x21, expected}));

    const std::string text = log.text();
    EXPECT_EQ(text.find("de ad be ef"), std::string::npos) << text;
    EXPECT_EQ(text.find("13 57 9b df"), std::string::npos) << text;
    EXPECT_EQ(text.find("c0 ff ee"), std::string::npos) << text;
    // Finding the hash also shows that the log writes bytes as spaced lowercase hex, the form
    // searched for above; otherwise a mere difference in format could explain why the other
    // strings are absent.
    EXPECT_NE(text.find("ab cd ef 01"), std::string::npos) << text; // the hash is no secret
    EXPECT_TRUE(log.has("secureStartFile(5): 21"));
}

TEST(L2blDriverUnit, MediaBeyondIndex255AreNotRegistered) {
    // The medium index travels as one byte: medium 256 would be addressed as medium 0.
    auto tlmx = std::make_shared<ScriptedTlmx>();
    tlmx->answer = [](const Packet& request) {
        // Bytes{2} is one byte of value 2, the request for the media list, whereas Bytes(8, 0)
        // below is eight zeros. The count 258 sits at offset 4, and 16-byte records with type,
        // block size and block count follow.
        if (request.payload == Bytes{2}) {
            Bytes list(8, 0);
            put32(list, 4, 258);
            for (int i = 0; i < 258; ++i) {
                Bytes record(16, 0);
                put32(record, 0, 0x10000000);
                put32(record, 4, 512);
                put32(record, 8, 8);
                list.insert(list.end(), record.begin(), record.end());
            }
            return Packet{0x3F, list};
        }
        return Packet{0x3F, {}};
    };
    StandardL2blDriver driver(tlmx);
    EXPECT_TRUE(driver.requestMediaInfo());
    const auto registry = driver.blockDeviceRegistry();
    // Indexes 0 to 255 are kept, 256 and 257 dropped, and the request still reports success.
    EXPECT_EQ(registry->count(), 256);
    EXPECT_TRUE(registry->findDevice(255));
    EXPECT_FALSE(registry->findDevice(256));
}

TEST(L2blDriverUnit, EmptySpeedListKeepsTheLineAndSendsNoRate) {
    auto tlmx = std::make_shared<ScriptedTlmx>();
    tlmx->answer = [](const Packet& request) {
        // Payload {1} asks for the speeds and gets two zero bytes back. The negotiation gives up
        // after that one packet, before setSpeed is called.
        return Packet{0x3C, request.payload == Bytes{1} ? Bytes{0, 0} : Bytes{}};
    };
    StandardL2blDriver driver(tlmx);
    EXPECT_FALSE(driver.negotiateSpeed());
    EXPECT_EQ(tlmx->sent.size(), 1u);
    EXPECT_TRUE(tlmx->speeds.empty());
}
