// The simulated bootloader on the wire, through the tool's packet layer: well-formed answers, one
// buffer per medium, refusals for everything out of range, the secure stream, fault injection.
#include "tests/common/bytepattern.h"
#include "tests/devsim/simdevice.h"

#include "tolvekio/exceptions.h"
#include "tolvekio/posix/tcplinemanager.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace devsim;
using simtest::Bytes;
using simtest::Served;
using simtest::smallDevice;
using testbytes::pattern;

namespace {

// Spells a number lowest byte first, as the packets carry it: 0x00CB1234 becomes 34 12 CB 00.
Bytes le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Joins pieces in order, so a test can put a command's header bytes, a le32 number and a data
// block into one payload.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

// Gives the device recognisable identity values and compares the answers byte by byte. The leading
// bytes skipped with begin() + 4, or + 1 for the speeds, are left unchecked.
TEST(SimBootloader, InformationAnswersCarryIdentityFeaturesMediaAndSpeeds) {
    DeviceState s = smallDevice();
    s.config.versionWord = 0x00CB1234;
    // The two bytes differ so that their order shows: the identification must end in 02 01.
    s.config.subtype = 0x0102;
    Served d(s);

    auto features = d.ask(kCmdInfo, {0x01});
    EXPECT_EQ(features.first, kCmdInfo);
    EXPECT_EQ(Bytes(features.second.begin() + 4, features.second.end()), cat({{0x01}, le32(0x40)}));

    auto media = d.ask(kCmdInfo, {0x02});
    EXPECT_EQ(media.first, kCmdInfo);
    // A count of 2 is followed by four words for each medium: its kind, block size, number of
    // blocks and a zero. Medium 0 thus has 16 blocks of 512 bytes and medium 1 has 4 blocks of
    // 256, sizes the later tests rely on.
    EXPECT_EQ(Bytes(media.second.begin() + 4, media.second.end()),
              cat({le32(2), le32(kMediumSfs), le32(512), le32(16), le32(0), le32(kMediumOnefile), le32(256),
                   le32(4), le32(0)}));

    EXPECT_EQ(d.ask(kCmdInfo, {0x03, 0x01}), std::make_pair(uint32_t{kCmdInfo}, Bytes{4, 5}));

    auto id = d.ask(kCmdInfo, {0x04});
    EXPECT_EQ(id.first, kCmdInfo);
    // System type, version word and subtype take 4 + 4 + 2 bytes; with the four skipped ones that
    // makes the 14 bytes the fault tests expect of an identification.
    EXPECT_EQ(Bytes(id.second.begin() + 4, id.second.end()),
              cat({le32(202), le32(0x00CB1234), {0x02, 0x01}}));

    auto speeds = d.ask(kCmdSpeed, {0x01});
    EXPECT_EQ(speeds.first, kCmdSpeed);
    // A count byte of 3 comes first, then the three rates.
    EXPECT_EQ(Bytes(speeds.second.begin() + 1, speeds.second.end()),
              cat({{3}, le32(9600), le32(921600), le32(115200)}));
}

// The announced count is sent as configured, even when it does not fit the two media of the
// device, so that a tool's handling of such a list can be tried.
TEST(SimBootloader, MediaListCountCanCutOrOverstateTheList) {
    struct Case {
        int32_t announced;
        // Records really present in the answer: the announced count, but at most the two media
        // that exist and none for a negative count.
        size_t records;
    };
    for (const Case& c : {Case{3, 2}, Case{1, 1}, Case{0, 0}, Case{-2, 0}}) {
        DeviceState s = smallDevice();
        s.config.announcedMediaCount = c.announced;
        Served d(s);
        auto media = d.ask(kCmdInfo, {0x02});
        ASSERT_EQ(media.first, kCmdInfo);
        // Four unchecked bytes and the count make 8, and each record adds 16: announcing 3 gives 8
        // + 32 = 40 bytes, announcing -2 gives just 8.
        EXPECT_EQ(media.second.size(), 8 + 16 * c.records) << c.announced;
        // A negative count travels as its two's complement, -2 as FE FF FF FF.
        EXPECT_EQ(Bytes(media.second.begin() + 4, media.second.begin() + 8), le32(uint32_t(c.announced)));
    }
}

// Follows one block through write, store, load, read and erase. A payload starts with the medium
// and the sub-command, 1 to 5 in that order: write, read, store, load, erase. Writes and reads
// then carry two zero bytes and a 16-bit length, while stores and loads carry a 32-bit block
// number.
TEST(SimBootloader, BufferCommandsMoveOneBlockBetweenTheToolAndTheMedium) {
    Served d(smallDevice());
    const Bytes block = pattern(512, 3);

    // The length bytes 00 02 are 0x0200, low byte first, so this announces the 512 bytes that
    // follow. The write reaches only the buffer; the medium changes with the store after it.
    EXPECT_EQ(d.ask(kCmdBuffer, cat({{0, 1, 0, 0, 0x00, 0x02}, block})).first, kCmdBuffer);
    EXPECT_EQ(d.ask(kCmdBuffer, cat({{0, 3}, le32(9)})).first, kCmdBuffer);
    EXPECT_EQ(d.sim->block(0, 9), block);
    EXPECT_EQ(d.sim->block(0, 8), Bytes(512, 0xFF)) << "only the stored block changes";

    // Loading another block replaces the buffer; loading 9 again brings the bytes back.
    EXPECT_EQ(d.ask(kCmdBuffer, cat({{0, 4}, le32(2)})).first, kCmdBuffer);
    // Block 2 was never stored, so loading it fills the buffer with the 0xFF of blank storage, and
    // the pattern is gone from the buffer.
    EXPECT_EQ(d.ask(kCmdBuffer, {0, 2, 0, 0, 0x00, 0x02}),
              std::make_pair(uint32_t{kCmdBuffer}, Bytes(512, 0xFF)));
    EXPECT_EQ(d.ask(kCmdBuffer, cat({{0, 4}, le32(9)})).first, kCmdBuffer);
    EXPECT_EQ(d.ask(kCmdBuffer, {0, 2, 0, 0, 0x00, 0x02}).second, block);

    // Each medium has a buffer of its own.
    EXPECT_EQ(d.sim->buffer(1), Bytes(256, 0x00));

    // A short write fills the start of the buffer and leaves the rest as it was.
    EXPECT_EQ(d.ask(kCmdBuffer, {0, 1, 0, 0, 3, 0, 0xAA, 0xBB, 0xCC}).first, kCmdBuffer);
    // The buffer still holds block 9 from the last load, so the pattern is what remains behind the
    // three new bytes.
    Bytes expected = block;
    expected[0] = 0xAA, expected[1] = 0xBB, expected[2] = 0xCC;
    EXPECT_EQ(d.sim->buffer(0), expected);

    EXPECT_EQ(d.ask(kCmdBuffer, {0, 5}).first, kCmdBuffer);
    // All 8192 bytes are blank again, block 9 included, so the erase covers the whole medium and
    // not just the last block used.
    EXPECT_EQ(d.sim->medium(0).bytes, Bytes(512 * 16, 0xFF));
}

// On such a line a payload may arrive longer than the command needs. The device has to go by the
// length inside the command and not take the extra zeros for data or for an error.
TEST(SimBootloader, ZeroPaddedPayloadsOfAligningLinesAreAccepted) {
    Served d(smallDevice());
    d.tlmx->setPayloadAlignment(8); // as over an FTDI adapter
    // This payload is 9 bytes long, no multiple of 8, yet its length field says that only three of
    // them are data.
    EXPECT_EQ(d.ask(kCmdBuffer, {1, 1, 0, 0, 3, 0, 0xAA, 0xBB, 0xCC}).first, kCmdBuffer);
    EXPECT_EQ(d.ask(kCmdBuffer, cat({{1, 3}, le32(3)})).first, kCmdBuffer);
    const Bytes stored = d.sim->block(1, 3);
    // The fourth byte is the zero the fresh buffer already held; blank storage would have shown
    // 0xFF there.
    EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 4), (Bytes{0xAA, 0xBB, 0xCC, 0x00}));
    // The answer has exactly the two bytes asked for, so any padding on the way back must not
    // reach the caller.
    EXPECT_EQ(d.ask(kCmdBuffer, {1, 2, 0, 0, 2, 0}).second, (Bytes{0xAA, 0xBB}));
}

// Sends one bad request to a fresh device per row, then checks both the refusal and that the whole
// device state is as before.
TEST(SimBootloader, RefusesWhatIsOutOfRangeAndChangesNothing) {
    struct Case {
        const char* what;
        uint8_t command;
        Bytes payload;
        // The single byte that makes up the refusal's payload.
        uint8_t reason;
    };
    // The values sit just outside the limits where they can. Medium 0 has blocks 0 to 15, so 16 is
    // the first one missing; 01 01 is a length of 257 against a block of 256; the short write
    // announces 4 bytes and brings 2; and 57600 is not among the three offered rates.
    const Case cases[] = {
        {"unknown command", 0x44, {0x01}, kRefusedUnknownRequest},
        {"unknown information request", kCmdInfo, {0x09}, kRefusedUnknownRequest},
        {"information of a medium not in the list", kCmdInfo, {0x03, 0x02}, kRefusedNoMedium},
        {"empty information request", kCmdInfo, {}, kRefusedMalformed},
        {"write to an unknown medium", kCmdBuffer, {2, 1, 0, 0, 1, 0, 0xAA}, kRefusedNoMedium},
        {"store beyond the medium", kCmdBuffer, cat({{0, 3}, le32(16)}), kRefusedOutOfRange},
        {"load beyond the medium", kCmdBuffer, cat({{1, 4}, le32(0x01000000)}), kRefusedOutOfRange},
        {"read past the block", kCmdBuffer, {1, 2, 0, 0, 0x01, 0x01}, kRefusedOutOfRange},
        {"write past the block", kCmdBuffer, cat({{1, 1, 0, 0, 0x01, 0x01}, Bytes(257, 1)}),
         kRefusedOutOfRange},
        {"write with fewer bytes than announced", kCmdBuffer, {0, 1, 0, 0, 4, 0, 1, 2}, kRefusedMalformed},
        {"store without a block number", kCmdBuffer, {0, 3, 1}, kRefusedMalformed},
        {"unknown buffer sub-command", kCmdBuffer, {0, 9}, kRefusedUnknownRequest},
        {"erase of an unknown medium", kCmdBuffer, {7, 5}, kRefusedNoMedium},
        {"bit rate not offered", kCmdSpeed, cat({{0x02}, le32(57600)}), kRefusedSpeed},
        {"secure stream on a standard bootloader", kCmdSecure, cat({{0x02, 1}, Bytes(14, 0)}),
         kRefusedUnknownRequest},
    };
    for (const Case& c : cases) {
        Served d(smallDevice());
        // Taken before the request, so that the comparison below covers the complete state and not
        // only the part the request aimed at.
        const DeviceState before = d.sim->state();
        const auto answer = d.ask(c.command, c.payload);
        EXPECT_EQ(answer.first, refusalCommandFor(c.command)) << c.what;
        // Guards the test itself: if the refusal command equalled the request's own, the check
        // above could not tell a refusal from an acknowledgement.
        EXPECT_NE(answer.first, c.command) << c.what;
        EXPECT_EQ(answer.second, Bytes{c.reason}) << c.what;
        DeviceState after = d.sim->state();
        EXPECT_EQ(after.requests.total, 1u) << c.what;
        // Copying the old counters over the new ones takes the one expected difference out of the
        // comparison.
        after.requests = before.requests; // the request was counted; nothing else changed
        EXPECT_EQ(after, before) << c.what;
    }
}

// Complements the refused 57600 above: a rate from the offered list is acknowledged and remembered
// as the agreed one.
TEST(SimBootloader, SpeedIsAgreedOnlyForOfferedRates) {
    Served d(smallDevice());
    EXPECT_EQ(d.ask(kCmdSpeed, cat({{0x02}, le32(921600)})).first, kCmdSpeed);
    EXPECT_EQ(d.sim->agreedBitRate(), 921600u);
}

// Walks the secure stream through its sequence: 0x02 announces a file, 0x03 brings a block, 0x04
// ends it. Blocks and ends are refused while no file is open, and each announcement opens a new
// record whether or not it is ever completed.
TEST(SimBootloader, SecureBootloaderRecordsEachFileItReceives) {
    DeviceState s = smallDevice();
    s.config.secure = true;
    s.config.systemType = kSecureSystemType;
    Served d(s);
    // Each part is a different pattern, so a key, iv or hash cut at the wrong place would not
    // compare equal.
    const Bytes key = pattern(32, 1), iv = pattern(16, 2), hash = pattern(32, 3);

    EXPECT_EQ(d.ask(kCmdSecure, {0x03, 1, 2}).first, refusalCommandFor(kCmdSecure)) << "block before a start";
    EXPECT_EQ(d.ask(kCmdSecure, {0x04}).first, refusalCommandFor(kCmdSecure)) << "end before a start";

    // The announcement carries the file number 5, 14 further bytes, then 32 bytes of key, 16 of iv
    // and 32 of hash.
    EXPECT_EQ(d.ask(kCmdSecure, cat({{0x02, 0x05}, Bytes(14, 0), key, iv, hash})).first, kCmdSecure);
    EXPECT_EQ(d.ask(kCmdSecure, cat({{0x03}, pattern(512, 4)})).first, kCmdSecure);
    EXPECT_EQ(d.ask(kCmdSecure, cat({{0x03}, pattern(512, 5)})).first, kCmdSecure);
    EXPECT_EQ(d.ask(kCmdSecure, {0x04}).first, kCmdSecure);
    EXPECT_EQ(d.ask(kCmdSecure, {0x03, 9}).first, refusalCommandFor(kCmdSecure)) << "block after the end";

    // An announcement with short key material is kept as it came; a second announcement before
    // the end abandons the file.
    EXPECT_EQ(d.ask(kCmdSecure, cat({{0x02, 0x06}, Bytes(14, 0), Bytes{0xAB}})).first, kCmdSecure);
    EXPECT_EQ(d.ask(kCmdSecure, cat({{0x02, 0x07}, Bytes(14, 0)})).first, kCmdSecure);

    const std::vector<SecureFile> files = d.sim->secureFiles();
    // Three accepted announcements give three records; the refused blocks and ends leave none.
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].number, 5u);
    EXPECT_EQ(files[0].key, key);
    EXPECT_EQ(files[0].iv, iv);
    EXPECT_EQ(files[0].hash, hash);
    // The two blocks are joined in the order they came, 1024 bytes in all, and counted in blocks.
    EXPECT_EQ(files[0].bytes, cat({pattern(512, 4), pattern(512, 5)}));
    EXPECT_EQ(files[0].blocks, 2u);
    EXPECT_TRUE(files[0].complete);
    // The single byte present goes to the key, the first field of the three, and nothing is left
    // for the iv.
    EXPECT_EQ(files[1].key, Bytes{0xAB});
    EXPECT_TRUE(files[1].iv.empty());
    // File 6 got no end before file 7 was announced, so it stays in the list as incomplete.
    EXPECT_FALSE(files[1].complete);
    EXPECT_EQ(files[2].number, 7u);
}

// A dump may end up in a log, so key bytes must not appear in it, neither in the file record nor
// in the list of requests.
TEST(SimBootloader, DumpShowsSecureKeyMaterialOnlyByLength) {
    DeviceState s = smallDevice();
    s.config.secure = true;
    Served d(s);
    // Repeated bytes make a leak easy to search for: any two neighbouring key bytes would show as
    // 5a5a or 5a 5a, and the iv as 6b6b or 6b 6b.
    const Bytes key(32, 0x5A), iv(16, 0x6B);
    d.ask(kCmdSecure, cat({{0x02, 0x01}, Bytes(14, 0), key, iv, Bytes(32, 0x11)}));
    const std::string text = d.sim->dump(true);
    EXPECT_NE(text.find("key 32 bytes, iv 16 bytes"), std::string::npos) << text;
    // The payload has 2 + 14 + 32 + 16 + 32 = 96 bytes; the request line shows the first two and
    // gives the other 94 only as a number.
    EXPECT_NE(text.find("requests: 1\n  21 02 01 +94 bytes\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("5a5a"), std::string::npos) << text;
    EXPECT_EQ(text.find("5a 5a"), std::string::npos) << text;
    EXPECT_EQ(text.find("6b6b"), std::string::npos) << text;
    EXPECT_EQ(text.find("6b 6b"), std::string::npos) << text;
}

// ---- fault modes ----

namespace {

// What the tool sees of one answer.
enum Seen { kAcknowledged, kRefused, kNothing, kLineClosed };

// Asks for the buffer of medium 0 to be stored in the given block and sorts the outcome. An
// exception for time run out means nothing was heard, and a returned command that is neither the
// acknowledgement nor the refusal is taken for a closed line.
Seen askStore(Served& d, uint32_t block) {
    Bytes payload = cat({{0, 3}, le32(block)});
    d.tlmx->sendPacket(kCmdBuffer, &payload);
    Bytes answer;
    try {
        const uint32_t c = d.tlmx->receivePacket(&answer);
        return c == kCmdBuffer ? kAcknowledged : c == refusalCommandFor(kCmdBuffer) ? kRefused : kLineClosed;
    } catch (const tolvekio::TimeoutException&) {
        return kNothing;
    }
}

} // namespace

TEST(SimBootloaderFaults, EachModeHitsTheSecondStoreOnly) {
    // The buffer holds a pattern; blocks 1, 2 and 3 are stored from it in turn. What becomes of
    // the second store, and of the requests after it?
    enum Stored { kWhole, kErased, kFlipped };
    struct Case {
        const char* fault;
        Seen answer;
        // What block 2 holds afterwards, which the answer alone does not tell: a corrupted or
        // withheld answer still leaves the block stored.
        Stored block2;
        bool goesOn; // the line still answers the third store
    };
    // The rows separate when a fault strikes. drop closes the line before the store is done,
    // drop-after stores and acknowledges first, and corrupt and delay spoil only the answer. The
    // second row names the same request by its numbers, command 0x03 and sub-command 3, and must
    // behave like the first.
    const Case cases[] = {
        {"refuse@store:2", kRefused, kErased, true},
        {"refuse@0x03.3:2", kRefused, kErased, true},
        {"corrupt@store:2", kNothing, kWhole, true},
        {"delay@store:2=never", kNothing, kWhole, true},
        {"drop@store:2", kLineClosed, kErased, false},
        {"reset@store:2", kLineClosed, kErased, false},
        {"drop-after@store:2", kAcknowledged, kWhole, false},
        {"flip-stored:2=300", kAcknowledged, kFlipped, true},
        {"refuse@load", kAcknowledged, kWhole, true}, // another kind: the stores pass
    };
    const Bytes data = pattern(512, 9);
    Bytes flipped = data;
    // The value after = picks the byte to flip, here offset 300, and flipping inverts all its
    // bits.
    flipped[300] = static_cast<uint8_t>(~flipped[300]);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Served d(smallDevice(), FaultPlan::parse({c.fault}));
        uint32_t now = 0; // a clock that jumps a second per look: a lost answer costs no waiting
        d.tlmx->setClock([&now] { return now += 1000; });
        // Filling the buffer is not a store, so it does not use up the count of a fault aimed at
        // stores.
        ASSERT_EQ(d.ask(kCmdBuffer, cat({{0, 1, 0, 0, 0x00, 0x02}, data})).first, kCmdBuffer);

        EXPECT_EQ(askStore(d, 1), kAcknowledged);
        EXPECT_EQ(askStore(d, 2), c.answer);
        EXPECT_EQ(askStore(d, 3), c.goesOn ? kAcknowledged : kLineClosed);

        EXPECT_EQ(d.sim->block(0, 1), data);
        // An unstored block still shows the blank 0xFF, which tells a store that never happened
        // from one with a flipped byte.
        EXPECT_EQ(d.sim->block(0, 2), c.block2 == kWhole     ? data
                                      : c.block2 == kFlipped ? flipped
                                                             : Bytes(512, 0xFF));
        EXPECT_EQ(d.sim->block(0, 3), c.goesOn ? data : Bytes(512, 0xFF));
        // Every request that reached the device is counted, those a fault refused or dropped too.
        EXPECT_EQ(d.sim->tally().of("store"), c.goesOn ? 3u : 2u);
    }
}

// The second request matches both faults, and the one listed first decides the answer. With 2+ the
// refusal goes on for stores 3 and 4, whereas the delay is meant for request 2 alone.
TEST(SimBootloaderFaults, CountsFromTheNthOnwardAndKeepCountingWhileAnotherPlays) {
    Served d(smallDevice(), FaultPlan::parse({"refuse@store:2+", "delay@any:2=never"}));
    uint32_t now = 0;
    d.tlmx->setClock([&now] { return now += 1000; });
    EXPECT_EQ(askStore(d, 1), kAcknowledged);
    EXPECT_EQ(askStore(d, 2), kRefused) << "the first fault of the plan plays; the second counts the request";
    EXPECT_EQ(askStore(d, 3), kRefused);
    EXPECT_EQ(askStore(d, 4), kRefused);
}

TEST(SimBootloaderFaults, ShortAnswerCutsThePayload) {
    // Without a count the fault hits the first match, so the first answer is cut to 6 of its 14
    // bytes and the next one is whole.
    Served d(smallDevice(), FaultPlan::parse({"short-answer@identify=6"}));
    EXPECT_EQ(d.ask(kCmdInfo, {0x04}).second.size(), 6u);
    EXPECT_EQ(d.ask(kCmdInfo, {0x04}).second.size(), 14u) << "only the first identification";
}

TEST(SimBootloaderFaults, NoiseDamagesEveryAnswerAndTheToolHearsNothing) {
    Served d(smallDevice(), FaultPlan::parse({"noise=1"}));
    uint32_t now = 0;
    d.tlmx->setClock([&now] { return now += 1000; });
    Bytes payload{0x04};
    // Sent and received in separate steps, so that the timeout can be expected of the receiving
    // half alone.
    d.tlmx->sendPacket(kCmdInfo, &payload);
    Bytes answer;
    EXPECT_THROW(d.tlmx->receivePacket(&answer), tolvekio::TimeoutException);
    // The noise acts on answers only; without this check a lost request would look just the same
    // to the tool.
    EXPECT_EQ(d.sim->requests().size(), 1u) << "the request itself arrived";
}

// Covers the request direction: a store that is lost or damaged on its way in must leave no trace
// in the device, while the stores around it succeed.
TEST(SimBootloaderFaults, ALostOrDamagedRequestIsNeitherActedOnNorAnsweredAndAStaleAnswerComesFirst) {
    struct Case {
        const char* fault;
        size_t acted; // stores the device took of the three
    };
    // Three stores of 512-byte buffers: the frame of a store is 12 bytes, so noise-in=30 damages the
    // third request (bytes 25 to 36).
    for (const Case& c : {Case{"lose@store:2", 2}, Case{"noise-in=30", 2}}) {
        SCOPED_TRACE(c.fault);
        Served d(smallDevice(), FaultPlan::parse({c.fault}));
        uint32_t now = 0;
        d.tlmx->setClock([&now] { return now += 1000; });
        int answered = 0;
        // The comparison yields 1 or 0, so the sum counts the acknowledged stores.
        for (uint32_t block = 1; block <= 3; ++block)
            answered += askStore(d, block) == kAcknowledged;
        EXPECT_EQ(answered, 2);
        EXPECT_EQ(d.sim->tally().of("store"), c.acted) << "the device never saw the one it did not answer";
    }
    // One request brings two packets here: the stale one with command 60, then the real
    // identification, which has to be fetched with a second receive.
    Served stale(smallDevice(), FaultPlan::parse({"stale@identify=60"}));
    EXPECT_EQ(stale.ask(kCmdInfo, {0x04}).first, 60u) << "what an earlier session left comes first";
    Bytes rest;
    EXPECT_EQ(stale.tlmx->receivePacket(&rest), kCmdInfo);
    EXPECT_EQ(rest.size(), 14u);
}

TEST(SimPacedLine, RequestAndAnswerEachTakeTheirWireTime) {
    // A paced line is a UART both ways: a request is answered only once its last byte has crossed
    // the wire, and the answer takes its own wire time after that. A long request with a short
    // answer and a short request with a long answer each take at least both frames' wire time.
    constexpr uint32_t kRate = 115200;
    FaultPlan f;
    f.paceBitRate = kRate;
    // Served over real TCP and timed with the real clock, since the jumping clock of the fault
    // tests would say nothing about wire time.
    SimServer server(std::make_shared<BootloaderSim>(smallDevice()), f);
    // Port 0 lets the system choose a free port, and the chosen one goes into the address below.
    const uint16_t port = server.listenTcp("127.0.0.1", 0);
    tolvekio::StandardTlmx tlmx(tolvekio::TcpLineManager().create("tlmx://127.0.0.1:" + std::to_string(port)));
    tlmx.setReceiveLimitMs(5000);
    struct Case {
        const char* what;
        Bytes request;
    };
    // The first case is long on the way in, the second on the way out, so pacing that covered just
    // one direction would fail one of them.
    for (const Case& c : {Case{"write a block", cat({{0, 1, 0, 0, 0x00, 0x02}, pattern(512, 1)})},
                          Case{"read a block", {0, 2, 0, 0, 0x00, 0x02}}}) {
        // A copy, because the packet functions take a pointer to a payload they may change and the
        // case is const.
        Bytes request = c.request;
        // The size of the whole frame as it is sent, not of the payload alone.
        const size_t requestBytes = tolvekio::StandardTlmx::frame(kCmdBuffer, &request).size();
        // Started before sending, so the time includes the request's own way over the wire.
        const auto start = std::chrono::steady_clock::now();
        tlmx.sendPacket(kCmdBuffer, &request);
        Bytes answer;
        ASSERT_EQ(tlmx.receivePacket(&answer), kCmdBuffer) << c.what;
        const double tookUs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        const size_t answerBytes = 5 + answer.size(); // at least: header and payload
        // Reckons 11 bits for each byte. The answer to the read alone, 5 + 512 = 517 bytes, takes
        // 517 * 11 / 115200 s, about 49.4 ms.
        const double wireUs = static_cast<double>(requestBytes + answerBytes) * 11 * 1e6 / kRate;
        EXPECT_GE(tookUs, wireUs - 100) << c.what; // less a little for rounding to the microsecond
    }
}

// A fault that could never strike would let a test pass without testing anything, so building the
// server with such a plan throws. The plans here concern reboots or requests a bootloader does not
// take.
TEST(SimBootloaderFaults, PlansThatCannotHitThisDeviceAreRefused) {
    for (const char* fault : {"reboot-refused", "never-return", "reboot-late=100", "reboot-fast",
                              "refuse@write-data", "drop@reboot"}) {
        SCOPED_TRACE(fault);
        EXPECT_THROW(SimServer(std::make_shared<BootloaderSim>(smallDevice()), FaultPlan::parse({fault})),
                     std::invalid_argument);
    }
}

// Checks the parser against a table, field by field, and the text a fault prints of itself. Parts
// that say nothing new are left out of that text: @any, a count of 1, and the request a mode
// implies.
TEST(FaultSyntax, TextsReadBackToTheirShortestForm) {
    struct Case {
        const char* text;
        FaultMode mode;
        // The request the fault ends up aimed at, given or implied; empty for the noise modes,
        // which take none.
        const char* request;
        uint32_t nth;
        bool onward;
        uint32_t value;
        // Examples from the table: drop@any:1 shortens to drop, and flip-stored@store:3=7 to
        // flip-stored:3=7 since that mode means stores anyway. The count in reboot-fast:1+ stays,
        // because the plus needs a number before it.
        const char* shortest;
    };
    const Case cases[] = {
        {"drop", FaultMode::Drop, "any", 1, false, 0, "drop"},
        {"drop@any:1", FaultMode::Drop, "any", 1, false, 0, "drop"},
        {"drop@0x12:3", FaultMode::Drop, "0x12", 3, false, 0, "drop@0x12:3"},
        {"refuse@store:2+", FaultMode::Refuse, "store", 2, true, 0, "refuse@store:2+"},
        {"delay@write-data:4=never", FaultMode::Delay, "write-data", 4, false, Fault::kNever,
         "delay@write-data:4=never"},
        {"delay=1500", FaultMode::Delay, "any", 1, false, 1500, "delay=1500"},
        {"noise=0x10", FaultMode::Noise, "", 1, false, 16, "noise=16"}, // hits no request in particular
        {"flip-stored", FaultMode::FlipStored, "store", 1, false, 0, "flip-stored"},
        {"flip-stored@store:3=7", FaultMode::FlipStored, "store", 3, false, 7, "flip-stored:3=7"},
        {"reboot-refused:2", FaultMode::RebootRefused, "reboot", 2, false, 0, "reboot-refused:2"},
        {"reboot-late@reboot:2=3000", FaultMode::RebootLate, "reboot", 2, false, 3000, "reboot-late:2=3000"},
        {"reboot-fast:1+", FaultMode::RebootFast, "reboot", 1, true, 0, "reboot-fast:1+"},
        {"short-answer@identify=13", FaultMode::ShortAnswer, "identify", 1, false, 13,
         "short-answer@identify=13"},
        {"noise-in=2000", FaultMode::NoiseIn, "", 1, false, 2000, "noise-in=2000"},
        {"lose@store:100", FaultMode::Lose, "store", 100, false, 0, "lose@store:100"},
        {"stale@features", FaultMode::Stale, "features", 1, false, 0, "stale@features"},
        {"stale=60", FaultMode::Stale, "any", 1, false, 60, "stale=60"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Fault f = Fault::parse(c.text);
        EXPECT_EQ(f.mode, c.mode);
        EXPECT_EQ(f.target(), c.request);
        EXPECT_EQ(f.nth, c.nth);
        EXPECT_EQ(f.onward, c.onward);
        EXPECT_EQ(f.value, c.value);
        EXPECT_EQ(f.text(), c.shortest);
        // The shortest form must be stable: reading it back and printing it again changes nothing.
        EXPECT_EQ(Fault::parse(f.text()).text(), f.text());
    }
    // Each text breaks one rule. Counts start at 1, request names are lower case, a numeric
    // command and the value of stale have to fit one byte, the noise modes take neither request
    // nor count, modes tied to one request accept no other, and a value is refused where none is
    // used and missed where one is needed.
    for (const char* bad : {"",
                            "explode",
                            "drop@",
                            "drop:0",
                            "drop:x",
                            "drop:3++",
                            "drop=5",
                            "delay",
                            "delay=soon",
                            "noise=0",
                            "noise@store=3",
                            "noise:2=3",
                            "refuse@STORE",
                            "refuse@0x100",
                            "reboot-refused@store",
                            "flip-stored@load",
                            "refuse@store:2=1",
                            "noise-in",
                            "noise-in=0",
                            "noise-in@store=3",
                            "lose=3",
                            "stale=256"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Fault::parse(bad), std::invalid_argument);
    }
    // reboot-late needs its milliseconds; reboot-fast takes none.
    for (const char* bad : {"reboot-late", "reboot-late=soon", "reboot-fast=300"})
        EXPECT_THROW(Fault::parse(bad), std::invalid_argument) << bad;
}
