/*
 * Exercises StandardTlmx over a scripted line, then Timeout, ByteWriter, ByteReader and dumpBytes
 * on their own. Bytes queued in the script's reads come out of receivePacket or receiveAnswer as a
 * command number and a payload, while sendPacket leaves its frame in the script's written bytes.
 * Bytes read but not yet used stay inside the channel between calls, so several tests depend on
 * the order of calls and on how often the line was read. The time-out tests replace the clock with
 * a counter, so no real time has to pass.
 */
#include "tests/tolvekio/scriptedline.h"

#include "tolvekio/bytereader.h"
#include "tolvekio/bytewriter.h"
#include "tolvekio/dumpbytes.h"
#include "tolvekio/exceptions.h"
#include "tolvekio/standardtlmx.h"
#include "tolvekio/timeout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tolvekio;
using Bytes = std::vector<uint8_t>;

namespace {

// The frame of command 0x3F with payload 04.
const Bytes kFrame3F{0x55, 0x3F, 0x01, 0x00, 0x6B, 0x04, 0xFC};
// Command 0x05 with payload 01 02. The length is two bytes, low byte first, and each checksum
// brings its part to zero modulo 256: 55+05+02+00+A4 = 0x100 for the header, 01+02+FD = 0x100 for
// the payload.
const Bytes kFrame05{0x55, 0x05, 0x02, 0x00, 0xA4, 0x01, 0x02, 0xFD};

// Joins the parts in order into one buffer, so a test can put noise, damaged frames and good
// frames into a single read.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A channel on its own scripted line. The script must be declared before tlmx, because members are
// initialised in that order and the line is built on the script. Tests go on changing the script
// after construction, and the line sees it. The pause after an empty read is set to zero so that
// simulated silence costs no time.
struct Channel {
    ScriptedLine::Shared script;
    StandardTlmx tlmx{std::make_unique<ScriptedLine>(script)};
    Channel() { tlmx.setEmptyReadPauseMs(0); }
};

} // namespace

TEST(TlmxSend, FramesCommandAndPayloadWithBothChecksums) {
    Channel c;
    Bytes payload{0x04};
    c.tlmx.sendPacket(0x3F, &payload);
    EXPECT_EQ(c.script.written, kFrame3F);
}

// A null payload and an empty one have the same header with length 0, but the empty one is still
// followed by its checksum, which is 0 for no bytes.
TEST(TlmxSend, NoPayloadIsHeaderOnlyEmptyPayloadAddsZeroChecksum) {
    Channel c;
    c.tlmx.sendPacket(0x10, nullptr);
    EXPECT_EQ(c.script.written, (Bytes{0x55, 0x10, 0x00, 0x00, 0x9B}));
    c.script.written.clear();
    Bytes empty;
    c.tlmx.sendPacket(0x10, &empty);
    EXPECT_EQ(c.script.written, (Bytes{0x55, 0x10, 0x00, 0x00, 0x9B, 0x00}));
}

// The padding changes the caller's vector itself: with alignment 8, 3 bytes grow to 8 and 9 to 16,
// while 8 and 16 stay as they are. The length field carries the padded size, so a receiver sees
// the zeros as payload.
TEST(TlmxSend, AlignmentPadsCallersPayloadInPlace) {
    struct Case {
        size_t length;
        size_t padded;
    };
    for (const Case& k : {Case{3, 8}, Case{8, 8}, Case{16, 16}, Case{9, 16}}) {
        Channel c;
        c.tlmx.setPayloadAlignment(8);
        Bytes payload(k.length, 0xAA);
        c.tlmx.sendPacket(0x20, &payload);
        ASSERT_EQ(payload.size(), k.padded) << k.length;
        EXPECT_EQ(c.script.written[2], k.padded) << k.length;
        EXPECT_EQ(c.script.written.size(), 5 + k.padded + 1) << k.length;
        for (size_t i = k.length; i < k.padded; ++i)
            EXPECT_EQ(payload[i], 0) << k.length;
    }
}

// The length field has 16 bits, so 65535 is the largest payload. One byte more is refused before
// anything reaches the line, which leaves no part frame behind.
TEST(TlmxSend, RefusesPayloadThatCannotBeFramed) {
    Channel c;
    Bytes big(65536, 1);
    EXPECT_THROW(c.tlmx.sendPacket(0x20, &big), PacketConstraintsException);
    EXPECT_TRUE(c.script.written.empty());
    Bytes max(65535, 1);
    c.tlmx.sendPacket(0x20, &max);
    EXPECT_EQ(c.script.written.size(), 5u + 65535u + 1u);
}

TEST(TlmxReceive, FindsPacketInAnySplitOfTheStream) {
    const Bytes stream = cat({{0x00, 0xFF}, kFrame3F});
    // one read; one byte per read; an awkward split through header and payload
    const std::vector<std::vector<Bytes>> splits{
        {stream},
        [&] {
            std::vector<Bytes> v;
            for (uint8_t b : stream)
                v.push_back({b});
            return v;
        }(),
        {Bytes(stream.begin(), stream.begin() + 4), Bytes(stream.begin() + 4, stream.end())},
    };
    // With two noise bytes in front, the cut after four bytes falls behind 55 3F, inside the
    // header, so the receiver has to carry a begun header over to the next read.
    for (const auto& split : splits) {
        Channel c;
        for (const Bytes& r : split)
            c.script.reads.push_back(r);
        Bytes payload;
        EXPECT_EQ(c.tlmx.receivePacket(&payload), 0x3Fu);
        EXPECT_EQ(payload, Bytes{0x04});
    }
}

TEST(TlmxReceive, SecondFrameOfOneReadComesFromPendingBytes) {
    Channel c;
    c.script.reads.push_back(cat({kFrame3F, kFrame05}));
    Bytes payload;
    EXPECT_EQ(c.tlmx.receivePacket(&payload), 0x3Fu);
    // The read count stays at 1 through both calls: the second frame must come from bytes the
    // channel kept.
    EXPECT_EQ(c.script.readCalls, 1);
    payload.clear();
    EXPECT_EQ(c.tlmx.receivePacket(&payload), 0x05u);
    EXPECT_EQ(payload, (Bytes{0x01, 0x02}));
    EXPECT_EQ(c.script.readCalls, 1);
}

TEST(TlmxReceive, DropsDamagedFramesAndCommandZero) {
    Bytes badHeader = kFrame3F;
    badHeader[4] ^= 0x01;
    Bytes badPayload = kFrame3F;
    badPayload[6] ^= 0x01;
    // Both checksums are right here (55+00+01+00+AA and 07+F9 each give 0x100), so the command
    // number alone causes the drop. Zero is also what receivePacket returns when there is no
    // packet.
    const Bytes commandZero{0x55, 0x00, 0x01, 0x00, 0xAA, 0x07, 0xF9};
    for (const Bytes& bad : {badHeader, badPayload, commandZero}) {
        Channel c;
        c.script.reads.push_back(cat({bad, kFrame05}));
        Bytes payload;
        EXPECT_EQ(c.tlmx.receivePacket(&payload), 0x05u);
        EXPECT_EQ(payload, (Bytes{0x01, 0x02}));
    }
}

TEST(TlmxReceive, ReceiveAnswerEndsAtADamagedFrameAndKeepsWhatFollows) {
    // A damaged payload checksum, a damaged header checksum: each ends the call as damaged and is
    // counted; the good frame behind it comes with the next call, without reading the line again.
    Bytes badPayload = kFrame3F;
    badPayload.back() ^= 0x01;
    Bytes badHeader = kFrame3F;
    badHeader[4] ^= 0x01;
    for (const Bytes& bad : {badPayload, badHeader}) {
        Channel c;
        c.script.reads = {cat({bad, kFrame05})};
        Bytes payload;
        bool damaged = false;
        // The zero return alone does not tell damage from no packet; the flag does. The next call
        // must set it back to false itself, since the test does not reset it.
        EXPECT_EQ(c.tlmx.receiveAnswer(&payload, 1000, damaged), 0u);
        EXPECT_TRUE(damaged);
        EXPECT_EQ(c.tlmx.droppedFrames(), 1u);
        EXPECT_EQ(c.tlmx.receiveAnswer(&payload, 1000, damaged), 0x05u);
        EXPECT_FALSE(damaged);
        EXPECT_EQ(payload, (Bytes{0x01, 0x02}));
        EXPECT_EQ(c.script.readCalls, 1);
    }
    // receivePacket itself goes on past a damaged frame, as it always did, and counts it too.
    Channel c;
    c.script.reads = {cat({badPayload, kFrame05})};
    Bytes payload;
    EXPECT_EQ(c.tlmx.receivePacket(&payload), 0x05u);
    EXPECT_EQ(c.tlmx.droppedFrames(), 1u);
}

TEST(TlmxReceive, DiscardInputForgetsPendingBytesAndAPartFrame) {
    Channel c;
    // A whole frame, then the first bytes of another: both are forgotten.
    c.script.reads = {cat({kFrame05, kFrame05, Bytes(kFrame3F.begin(), kFrame3F.begin() + 3)}),
                      Bytes(kFrame3F.begin() + 3, kFrame3F.end()), kFrame3F};
    Bytes payload;
    EXPECT_EQ(c.tlmx.receivePacket(&payload), 0x05u);
    c.tlmx.discardInput();
    // The first read is already consumed, so the front is now the tail of the cut frame. Removing
    // it makes a whole frame the next input.
    c.script.reads.pop_front(); // the rest of the part frame: noise once the start is forgotten
    EXPECT_EQ(c.tlmx.receivePacket(&payload), 0x3Fu);
    EXPECT_EQ(payload, Bytes{0x04});
    // Had the three old bytes been kept, 55 3F 01 55 3F would have been taken as a header with a
    // wrong checksum and counted as dropped.
    EXPECT_EQ(c.tlmx.droppedFrames(), 0u);
}

// This is the form sendPacket gives an empty payload. The packet is complete after its header, so
// the vector keeps its EE, and the checksum byte left over is passed by as noise before the next
// frame.
TEST(TlmxReceive, ZeroLengthPacketLeavesCallersVectorAndSkipsTrailingZero) {
    Channel c;
    c.script.reads.push_back(cat({{0x55, 0x10, 0x00, 0x00, 0x9B, 0x00}, kFrame3F}));
    Bytes payload{0xEE};
    EXPECT_EQ(c.tlmx.receivePacket(&payload), 0x10u);
    EXPECT_EQ(payload, Bytes{0xEE});
    EXPECT_EQ(c.tlmx.receivePacket(&payload), 0x3Fu);
}

// Length FF FF, the upper end of the field. The values i * 7 run through all 256 byte values, so
// the start byte 55 also occurs inside the payload and must not be taken for a new frame.
TEST(TlmxReceive, LargestPayloadArrivesWhole) {
    Bytes big(65535);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    Channel c;
    c.script.reads.push_back(StandardTlmx::frame(0x42, &big));
    Bytes payload;
    EXPECT_EQ(c.tlmx.receivePacket(&payload), 0x42u);
    EXPECT_EQ(payload, big);
}

TEST(TlmxReceive, TimesOutWhenOnlySilenceOrNoiseArrives) {
    for (const Bytes& noise : {Bytes{}, Bytes{0x01, 0x02, 0x55, 0x00}}) {
        Channel c;
        uint32_t fakeNow = 0xFFFFF000u; // the clock wraps during the wait
        for (int i = 0; i < 100; ++i)
            c.script.reads.push_back(noise);
        // every read moves the clock 10 s on: the 50 s limit passes on the sixth read
        ScriptedLine::Shared& s = c.script;
        int lastCalls = 0;
        // Time moves only when a read has happened, however often the clock is looked at. The
        // first step wraps 0xFFFFF000 to 5904. After five reads exactly 50000 ms have passed,
        // which is not yet over the limit; the sixth makes it 60000.
        c.tlmx.setClock([&] {
            if (s.readCalls != lastCalls) {
                lastCalls = s.readCalls;
                fakeNow += 10000;
            }
            return fakeNow;
        });
        Bytes payload;
        try {
            c.tlmx.receivePacket(&payload);
            FAIL() << "no time-out";
        } catch (const TimeoutException& e) {
            EXPECT_STREQ(e.what(), "Unable to read header, read bytes");
        }
        EXPECT_EQ(c.script.readCalls, 6);
    }
}

TEST(TlmxReceive, PartialFrameSurvivesTimeoutAndCompletesOnNextCall) {
    Channel c;
    c.tlmx.setReceiveLimitMs(7); // the clock moves 5 ms a look: expires after the second read
    uint32_t now = 0;
    c.tlmx.setClock([&] { return now += 5; });
    c.script.reads.push_back(Bytes(kFrame3F.begin(), kFrame3F.begin() + 3));
    Bytes payload;
    EXPECT_THROW(c.tlmx.receivePacket(&payload), TimeoutException);
    // The three bytes from before the time-out are not sent again, so the frame can complete only
    // if the channel kept them.
    c.script.reads.push_back(Bytes(kFrame3F.begin() + 3, kFrame3F.end()));
    c.tlmx.setReceiveLimitMs(kTlmxReceiveLimitMs);
    EXPECT_EQ(c.tlmx.receivePacket(&payload), 0x3Fu);
}

// A waiting read can return after the limit with what arrived meanwhile: those bytes are framed,
// never dropped, whether they end the frame or leave it to the next call.
TEST(TlmxReceive, BytesOfTheReadThatOutlastsTheLimitAreKept) {
    struct Case {
        const char* name;
        size_t firstRead; // bytes of kFrame3F in the read before the limit
        size_t lateRead;  // bytes in the read that comes back after it
    };
    // The first two cases complete the frame in the late read, and the packet is returned although
    // the limit has passed. The third has 2 + 3 = 5 bytes by then, the whole header without
    // payload, so the call times out and the next one needs just the last two bytes.
    for (const Case& k : {Case{"the frame's rest", 3, kFrame3F.size() - 3},
                          Case{"the whole frame", 0, kFrame3F.size()}, Case{"a middle part", 2, 3}}) {
        SCOPED_TRACE(k.name);
        Channel c;
        c.tlmx.setReceiveLimitMs(7); // the clock moves 5 ms a look: the second read ends past the limit
        uint32_t now = 0;
        c.tlmx.setClock([&] { return now += 5; });
        c.script.reads.push_back(Bytes(kFrame3F.begin(), kFrame3F.begin() + k.firstRead));
        c.script.reads.push_back(
            Bytes(kFrame3F.begin() + k.firstRead, kFrame3F.begin() + k.firstRead + k.lateRead));
        Bytes payload;
        if (k.firstRead + k.lateRead == kFrame3F.size()) {
            EXPECT_EQ(c.tlmx.receivePacket(&payload), 0x3Fu);
            EXPECT_EQ(payload, Bytes{0x04});
            continue;
        }
        EXPECT_THROW(c.tlmx.receivePacket(&payload), TimeoutException);
        c.script.reads.push_back(Bytes(kFrame3F.begin() + k.firstRead + k.lateRead, kFrame3F.end()));
        c.tlmx.setReceiveLimitMs(kTlmxReceiveLimitMs);
        EXPECT_EQ(c.tlmx.receivePacket(&payload), 0x3Fu);
        EXPECT_EQ(payload, Bytes{0x04});
    }
}

// A cancel made before the call still counts: receiving does not clear it at the start, and the
// waiting frame is not delivered.
TEST(TlmxReceive, CancelEndsWaitEvenWhenAFrameArrives) {
    Channel c;
    c.tlmx.cancel();
    c.script.reads.push_back(kFrame3F);
    Bytes payload;
    EXPECT_EQ(c.tlmx.receivePacket(&payload), 0u);
    EXPECT_TRUE(payload.empty());
}

TEST(TlmxReceive, CancelFromAnotherThreadEndsAWaitingReceive) {
    Channel c;
    c.tlmx.setEmptyReadPauseMs(1);
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        Bytes payload;
        EXPECT_EQ(c.tlmx.receivePacket(&payload), 0u);
        done = true;
    });
    // This may run before or after the receiver has begun to wait. Either order must end the call,
    // otherwise join would block until the receive limit.
    c.tlmx.cancel();
    receiver.join();
    EXPECT_TRUE(done);
}

// An ended line gives 0 at once, where a merely silent one is waited on until the time-out
// exception.
TEST(TlmxReceive, LineThatCanDeliverNothingMoreEndsWithNoPacket) {
    Channel c;
    c.script.endWhenEmpty = true;
    Bytes payload;
    EXPECT_EQ(c.tlmx.receivePacket(&payload), 0u);
}

// The limit itself is still in time: 50000 ms is not expired, 50001 is. From 0xFFFFFFF0 the clock
// wraps, and start + 49999 reads 49983, so elapsed time has to be an unsigned difference, not a
// comparison with an end time. A limit of 0 lasts until the clock first moves.
TEST(Timeout, ExpiresStrictlyAfterLimitAcrossClockWrap) {
    for (uint32_t start : {0u, 0xFFFFFFF0u}) {
        uint32_t now = start;
        Timeout t(50000, [&] { return now; });
        now = start + 49999;
        EXPECT_FALSE(t.expired()) << start;
        now = start + 50000;
        EXPECT_FALSE(t.expired()) << start;
        now = start + 50001;
        EXPECT_TRUE(t.expired()) << start;
    }
    uint32_t now = 7;
    Timeout zero(0, [&] { return now; });
    EXPECT_FALSE(zero.expired());
    now = 8;
    EXPECT_TRUE(zero.expired());
}

// Order 1 stores the low byte first, so 0x0203 becomes 03 02; the writer made with 0 gives 02 03.
// Plain byte runs keep their order.
TEST(ByteWriterReader, LittleAndBigEndianRoundTrip) {
    ByteWriter le(1);
    le.writeU8(0x01);
    le.writeU16(0x0203);
    le.writeU32(0x04050607);
    le.writeBytes({0xAA, 0xBB});
    EXPECT_EQ(le.bytes(), (Bytes{0x01, 0x03, 0x02, 0x07, 0x06, 0x05, 0x04, 0xAA, 0xBB}));
    ByteWriter be(0);
    be.writeU16(0x0203);
    be.writeU32(0x04050607);
    EXPECT_EQ(be.bytes(), (Bytes{0x02, 0x03, 0x04, 0x05, 0x06, 0x07}));

    ByteReader r(le.bytes(), 1);
    EXPECT_EQ(r.readU8(), 0x01);
    EXPECT_EQ(r.readU16(), 0x0203);
    EXPECT_EQ(r.readU32(), 0x04050607u);
    EXPECT_EQ(r.readBytes(2), (Bytes{0xAA, 0xBB}));
    EXPECT_TRUE(r.atEnd());
    ByteReader rb(be.bytes(), 2); // anything but 1 is big-endian
    EXPECT_EQ(rb.readU16(), 0x0203);
}

TEST(ByteWriterReader, ShortReadThrowsAndLeavesPositionUnchanged) {
    ByteReader r(Bytes{0x01, 0x02, 0x03}, 1);
    EXPECT_THROW(r.readU32(), StreamEndException);
    EXPECT_EQ(r.position(), 0u);
    EXPECT_EQ(r.readU16(), 0x0201);
    EXPECT_THROW(r.readBytes(2), StreamEndException);
    // At position 2 of 3, adding SIZE_MAX would wrap round to 1 and look in range, so the check
    // has to compare the count with the bytes that remain. The read of 03 below shows that neither
    // failed call moved the position.
    EXPECT_THROW(r.readBytes(SIZE_MAX), StreamEndException);
    EXPECT_EQ(r.readU8(), 0x03);
    EXPECT_THROW(r.readU8(), StreamEndException);
    try {
        r.readU8();
    } catch (const StreamEndException& e) {
        EXPECT_STREQ(e.what(), "");
    }
}

// Twenty bytes make a full line of sixteen and one of four headed by offset 0x10, with a space
// after each byte, the last included. A null pointer with count 0 is accepted, and the two dumps
// together end in one blank line.
TEST(DumpBytes, SixteenPerLineHeadedByOffset) {
    Bytes twenty(20);
    for (size_t i = 0; i < twenty.size(); ++i)
        twenty[i] = static_cast<uint8_t>(i);
    testing::internal::CaptureStdout();
    dumpBytes(twenty.data(), 20);
    dumpBytes(nullptr, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n"
                   "00000010: 10 11 12 13 \n"
                   "\n");
}
