// The FTDI line and its type manager over the D2XX stand-in, loaded by path through the line's
// own loading code: listing, opening by serial number, the I/O thread and its two rings, the
// error flag and reopen, and a bootloader conversation through the line manager.
#include "tests/ftdi/standin.h"
#include "tests/common/blockroundtrip.h"

#include "device/blockdevice.h"
#include "device/blockdeviceregistry.h"
#include "l2bl/standardl2bldriver.h"
#include "tolvekio/exceptions.h"
#include "tolvekio/ftdi/bytering.h"
#include "tolvekio/ftdi/ftd2xxline.h"
#include "tolvekio/standardlinemanager.h"
#include "tolvekio/standardtlmx.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

using namespace ftditest;
using tolvekio::Ftd2xxLine;
using tolvekio::Ftd2xxLineManager;
using tolvekio::IoLine;
using tolvekio::IoLineError;

namespace {

// Polls `done` until it holds, for at most a few seconds (a safety net, not a timing assertion).
template <typename Predicate> bool eventually(Predicate done) {
    // The steady clock is used because a change of the system time can neither stretch nor cut
    // short these 20 seconds.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The condition is tested before the clock, so one that already holds costs no sleep. It runs
    // once per round and not again after it holds, which lets callers collect bytes inside it.
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Reads until `count` bytes came or a read came back empty.
Bytes readUpTo(IoLine& line, size_t count) {
    Bytes all;
    Bytes chunk(65536);
    while (all.size() < count) {
        // Each read offers the whole chunk, not just what is still missing, so the result can be
        // longer than `count`. Zero (nothing came in time) and -1 (closed line) both end the loop.
        const int32_t n = line.read(chunk.data(), static_cast<uint32_t>(chunk.size()));
        if (n <= 0)
            break;
        all.insert(all.end(), chunk.begin(), chunk.begin() + n);
    }
    return all;
}

// Reads until the line throws; the text of the error, or empty when it never threw.
std::string errorOfNextReads(IoLine& line) {
    uint8_t buffer[64];
    // An empty read does not end the loop, because the I/O thread may not have met the failure
    // yet. The number of reads is what bounds the wait.
    for (int i = 0; i < 400; ++i) {
        try {
            line.read(buffer, sizeof buffer);
        } catch (const IoLineError& e) {
            return e.what();
        }
    }
    return std::string();
}

struct FtdiLines : testing::Test {
    StandIn standIn;
    std::shared_ptr<Ftd2xxLineManager> manager = standInManager();

    // Gives null when the manager refuses the address, so tests assert the result before they use
    // it.
    std::unique_ptr<IoLine> open(const std::string& serial) { return manager->create("ftdi://" + serial); }
};

} // namespace

TEST(ByteRing, WrapsAroundAndKeepsTheNewestWhenOverwritten) {
    tolvekio::ByteRing ring(8);
    const Bytes first = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(ring.append(first.data(), first.size()), 6u);
    uint8_t out[16];
    ASSERT_EQ(ring.take(out, 4), 4u);
    const Bytes second = {7, 8, 9, 10, 11, 12, 13, 14};
    // Six bytes went in and four came out, so 5 and 6 remain and there is room for six more: 7 to
    // 12 are taken, 13 and 14 are refused.
    EXPECT_EQ(ring.append(second.data(), second.size()), 6u) << "append stops at the room left";
    // Peeking leaves the bytes in place, so the ring is still full for the overwrite below.
    EXPECT_EQ(ring.peek(out, 16), 8u);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{5, 6, 7, 8, 9, 10, 11, 12}));

    const Bytes third = {20, 21, 22};
    // The ring holds 5 to 12 and has no room, so the three new bytes push out the three oldest, 5,
    // 6 and 7.
    ring.overwrite(third.data(), third.size());
    ASSERT_EQ(ring.take(out, 16), 8u);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{8, 9, 10, 11, 12, 20, 21, 22}));

    // More than the ring can hold at once: of 20 bytes only the last 8 may remain.
    const Bytes huge = pattern(20, 1);
    ring.overwrite(huge.data(), huge.size());
    ASSERT_EQ(ring.take(out, 16), 8u);
    EXPECT_EQ(Bytes(out, out + 8), Bytes(huge.end() - 8, huge.end()));
    EXPECT_TRUE(ring.empty());
}

TEST(FtdiTransport, AbsentWithoutTheLibraryItsEntryPointsOrAnAbsoluteFolder) {
    Ftd2xxLineManager missing(tolvekio::kFtd2xxLibraryName, {"/nonexistent"});
    // A manager whose init failed can still be called: it lists nothing and creates no line.
    EXPECT_FALSE(missing.init());
    EXPECT_TRUE(missing.listAddresses().empty());
    EXPECT_FALSE(missing.create("ftdi://KR0001A"));

    // A library of that name without FT_Read is not D2XX.
    EXPECT_FALSE(Ftd2xxLineManager(tolvekio::kFtd2xxLibraryName, {TOLVEK_D2XX_PARTIAL_DIR}).init());

    // The working folder is never searched, whatever the folder list or the name says.
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(standInDir());
    EXPECT_FALSE(Ftd2xxLineManager(tolvekio::kFtd2xxLibraryName, {"."}).init());
    EXPECT_FALSE(Ftd2xxLineManager(tolvekio::kFtd2xxLibraryName, {""}).init());
    EXPECT_FALSE(Ftd2xxLineManager(std::string("./") + tolvekio::kFtd2xxLibraryName).init());
    // The working folder belongs to the whole process, so it is put back for the tests that run
    // after this one.
    std::filesystem::current_path(here);

    // The counterpart to the refusals: a folder without the library is passed over and the next
    // absolute one is used.
    EXPECT_TRUE(Ftd2xxLineManager(tolvekio::kFtd2xxLibraryName, {"/nonexistent", standInDir()}).init());
}

TEST_F(FtdiLines, ListsOnlyTheMakersAdaptersInD2xxOrderAndOpensOnlyThose) {
    // The serial number decides, not the description: it has to begin with KR and end in A. The
    // entries left out each break one part of that, such as FT77QXA with its right ending and
    // KR55B with its right beginning.
    standIn.addAdapter("KR1001A", "Tolvek USB adapter");
    const int foreign = standIn.addAdapter("FT77QXA", "FT232R USB UART");
    standIn.addAdapter("KR0042A", "Tolvek USB adapter");
    standIn.addAdapter("KR55B", "Tolvek USB adapter, other end");
    standIn.addAdapter("KR", "too short to end in A");
    // This serial has 16 characters, as many as the D2XX device list's serial field holds, so no
    // room is left for a terminating zero.
    const int full = standIn.addAdapter("KR3456789012345A", "serial filling its field");

    EXPECT_EQ(manager->listAddresses(),
              (std::vector<std::string>{"ftdi://KR1001A", "ftdi://KR0042A", "ftdi://KR3456789012345A"}));

    // In turn: a foreign adapter, a wrong ending, a listed serial cut short, the same one with a
    // character added, a well-formed serial that is not plugged in, no serial, another scheme and
    // a missing slash. A serial therefore has to match in full.
    for (const char* address : {"ftdi://FT77QXA", "ftdi://KR55B", "ftdi://KR1001", "ftdi://KR1001AX",
                                "ftdi://KR9999A", "ftdi://", "uart://KR1001A", "ftdi:/KR1001A"})
        EXPECT_FALSE(manager->create(address)) << address;
    EXPECT_FALSE(standIn.isOpen(foreign));

    auto line = manager->create("ftdi://KR3456789012345A");
    ASSERT_TRUE(line);
    EXPECT_TRUE(standIn.isOpen(full));
    uint32_t readMs = 0, writeMs = 0;
    standIn.timeouts(full, &readMs, &writeMs);
    EXPECT_EQ(readMs, 200u);
    EXPECT_EQ(writeMs, 200u);
    // One value serves both directions and reaches the open adapter at once, replacing the 200 ms
    // set on opening.
    line->setTimeout(75);
    standIn.timeouts(full, &readMs, &writeMs);
    EXPECT_EQ(readMs, 75u);
    EXPECT_EQ(writeMs, 75u);

    line.reset();
    EXPECT_FALSE(standIn.isOpen(full)) << "the destructor closes the adapter";
}

TEST_F(FtdiLines, BytesTravelBothWaysThroughTheIoThreadAndAReadWaitsForThem) {
    const int adapter = standIn.addAdapter("KR0007A", "Tolvek USB adapter");
    auto line = open("KR0007A");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->readWaitsForInput());

    uint8_t buffer[64];
    EXPECT_EQ(line->read(buffer, sizeof buffer), 0) << "nothing came within the wait";

    const Bytes sent = pattern(10, 3);
    EXPECT_EQ(line->write(sent.data(), 10), 10);
    Bytes atAdapter;
    // The write above only queues the bytes, and the I/O thread passes them on later. `written`
    // removes what it returns, so the pieces have to be added up across rounds.
    EXPECT_TRUE(eventually([&] {
        const Bytes more = standIn.written(adapter);
        atAdapter.insert(atAdapter.end(), more.begin(), more.end());
        return atAdapter.size() >= sent.size();
    }));
    EXPECT_EQ(atAdapter, sent);

    const Bytes answer = pattern(100, 4);
    standIn.injectBytes(adapter, answer);
    Bytes got;
    EXPECT_TRUE(eventually([&] {
        const int32_t n = line->read(buffer, sizeof buffer);
        // A read may return -1, which would put the end of the range before its beginning, hence
        // the lower bound of 0. The 100 bytes need at least two reads of this 64-byte buffer.
        got.insert(got.end(), buffer, buffer + std::max(n, 0));
        return got.size() >= answer.size();
    }));
    EXPECT_EQ(got, answer);
    EXPECT_EQ(line->write(sent.data(), 0), 0);
}

TEST_F(FtdiLines, OpeningPurgesWhatTheAdapterReceivedBefore) {
    // The answers to an interrupted session wait in the chip and at the host; the next open starts
    // without them.
    const int adapter = standIn.addAdapter("KR0008A", "Tolvek USB adapter");
    {
        // Opened and closed once, so that the bytes injected next arrive while no line has the
        // adapter open.
        auto first = open("KR0008A");
        ASSERT_TRUE(first);
    }
    standIn.injectBytes(adapter, pattern(200, 5)); // more than a USB packet: some at the host, some held
    auto line = open("KR0008A");
    ASSERT_TRUE(line);
    const Bytes fresh = pattern(20, 6);
    standIn.injectBytes(adapter, fresh);
    Bytes got;
    uint8_t buffer[256];
    EXPECT_TRUE(eventually([&] {
        const int32_t n = line->read(buffer, sizeof buffer);
        got.insert(got.end(), buffer, buffer + std::max(n, 0));
        return got.size() >= fresh.size();
    }));
    // Bytes left from before the open would come first in the stream, so they would show up here
    // even though the loop stops after 20.
    EXPECT_EQ(got, fresh);
}

TEST_F(FtdiLines, IdentifiesAndWritesAndReadsBackABlockThroughTheLineManager) {
    standIn.addAdapter("FT0001A", "someone else's adapter");
    // Declared before the objects that hold the line, so it is destroyed after them: its sink runs
    // on the line's I/O thread and uses a pointer to this object.
    SimulatedAdapter adapter(standIn, "KR0202A", devsim::BootloaderSim::preset(202));
    tolvekio::StandardLineManager lines({manager});
    EXPECT_EQ(lines.listAddresses(), std::vector<std::string>{"ftdi://KR0202A"});

    auto tlmx = std::dynamic_pointer_cast<tolvekio::StandardTlmx>(lines.open("ftdi://KR0202A"));
    ASSERT_TRUE(tlmx);
    EXPECT_EQ(tlmx->payloadAlignment(), 8);
    tlmx->setReceiveLimitMs(10000); // a failing test ends in seconds
    StandardL2blDriver driver(tlmx);
    ASSERT_TRUE(driver.initialize("ftdi://KR0202A"));
    EXPECT_EQ(driver.systemType(), SystemType(202, 0));

    ASSERT_NO_FATAL_FAILURE(devsimtest::expectLastBlockRoundTrip(driver, *adapter.sim, 9));

    // Every frame on the wire carries a payload padded to a multiple of 8 bytes.
    const Bytes wire = adapter.wire();
    size_t frames = 0;
    // A frame is a 5-byte head, the payload and one closing byte. The head starts with 0x55 and
    // the command, then the payload length, low byte first. Length bytes 0x10 0x01 mean 272, a
    // multiple of 8, and the next frame starts 278 bytes on. The loop condition keeps the head
    // inside the captured bytes.
    for (size_t at = 0; at + 5 <= wire.size(); ++frames) {
        ASSERT_EQ(wire[at], 0x55) << "frame " << frames;
        const size_t length = wire[at + 2] | (wire[at + 3] << 8);
        EXPECT_EQ(length % 8, 0u) << "frame " << frames << " command " << int(wire[at + 1]);
        at += 5 + length + 1;
    }
    // The simulator's own count has to agree, which shows that the walk above neither skipped a
    // request nor split one in two.
    EXPECT_EQ(frames, adapter.sim->requests().size());
}

TEST_F(FtdiLines, AFailedAdapterReadOrWriteFailsEveryCallUntilReopen) {
    for (const bool failReads : {true, false}) {
        SCOPED_TRACE(failReads ? "FT_Read fails" : "FT_Write fails");
        // The previous round's line was destroyed at the end of the loop body, so no line is open
        // when its adapter is dropped. This also clears the failure switches.
        standIn.reset();
        const int adapter = standIn.addAdapter("KR0100A", "Tolvek USB adapter");
        auto line = open("KR0100A");
        ASSERT_TRUE(line);
        const Bytes bytes = pattern(10, 5);
        if (failReads) {
            // The switch goes on before the bytes arrive, so the I/O thread cannot fetch them
            // successfully first.
            standIn.failReads(1);
            standIn.injectBytes(adapter, bytes);
        } else {
            standIn.failWrites(1);
            // The write succeeds because it only fills the ring. The failure happens later on the
            // I/O thread and reaches the caller through a following call.
            EXPECT_EQ(line->write(bytes.data(), 10), 10) << "queued before the adapter failed";
        }
        // The text names the call that reports the error, not the one that failed, so it is the
        // same when FT_Write was at fault.
        EXPECT_EQ(errorOfNextReads(*line), "Ftd2xxLine::read: IO Error");
        EXPECT_THROW(line->write(bytes.data(), 10), IoLineError);
        EXPECT_EQ(errorOfNextReads(*line), "Ftd2xxLine::read: IO Error") << "the error stays";

        // Both switches go off before the reopen, because its I/O thread would otherwise run into
        // the same failure again.
        standIn.failReads(0);
        standIn.failWrites(0);
        ASSERT_TRUE(line->reopen());
        EXPECT_EQ(line->write(bytes.data(), 10), 10);
        // `written` empties the store at each look, so this holds only when one look finds exactly
        // these ten bytes, with nothing from before the reopen among them.
        EXPECT_TRUE(eventually([&] { return standIn.written(adapter) == bytes; }));
        standIn.injectBytes(adapter, bytes);
        EXPECT_EQ(readUpTo(*line, 10), bytes);
    }
}

TEST_F(FtdiLines, APulledAdapterEndsAWaitingReceiveAtOnceWithAnErrorNamingIt) {
    // Pulled while the tool waits for an answer (nothing to send: the receive-queue call fails
    // first), and pulled with a request still on its way (the write fails first).
    for (const bool sending : {false, true}) {
        SCOPED_TRACE(sending ? "bytes to send" : "waiting");
        standIn.reset();
        const int adapter = standIn.addAdapter("KR20041A", "Tolvek USB adapter");
        tolvekio::StandardTlmx tlmx(open("KR20041A"));
        tlmx.setReceiveLimitMs(10000); // without the check the receive ends in a time-out instead
        if (sending)
            standIn.holdWrites(adapter, 1); // the request stays queued in the line
        Bytes request = pattern(40, 8);
        tlmx.sendPacket(0x3F, &request);
        if (!sending) {
            ASSERT_TRUE(eventually([&] { return !standIn.written(adapter).empty(); }))
                << "the request reaches the adapter before it is pulled";
        }

        // A plain thread, not std::async: ThreadSanitizer does not check what std::async runs.
        std::promise<std::string> ended;
        std::future<std::string> result = ended.get_future();
        std::thread receiver([&] {
            Bytes answer;
            try {
                tlmx.receivePacket(&answer);
                ended.set_value("no error");
            } catch (const IoLineError& e) {
                ended.set_value(std::string("IoLineError: ") + e.what());
            } catch (const std::exception& e) {
                ended.set_value(std::string("another error: ") + e.what());
            }
        });
        // Nothing makes the receiver thread start waiting first, so the error has to come whether
        // the adapter goes before or during the receive.
        standIn.removeAdapter(adapter);
        // Well beyond the 10 s receive limit, so a receive that merely timed out still finishes
        // here and is told apart by its text below.
        const bool done = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (!done)
            receiver.detach(); // fails below; joining would hold the suite for the answer limit
        else
            receiver.join();
        ASSERT_TRUE(done) << "the receive went on waiting after the adapter was pulled";
        EXPECT_EQ(result.get(), "IoLineError: FTDI adapter KR20041A was removed");
        EXPECT_THROW(tlmx.sendPacket(0x3F, &request), IoLineError) << "the error stays";
        EXPECT_TRUE(standIn.isOpen(adapter)) << "the handle stays open until the line is closed";
    }
}

TEST_F(FtdiLines, OpeningSetsTheLeastLatencyTimerWhereTheLibraryCanAndWorksWhereItCannot) {
    const int adapter = standIn.addAdapter("KR0010A", "Tolvek USB adapter");
    EXPECT_EQ(standIn.latencyTimer(adapter), 16u) << "the chip's own default";
    auto line = open("KR0010A");
    ASSERT_TRUE(line);
    EXPECT_EQ(standIn.latencyTimer(adapter), 2u);
    ASSERT_TRUE(line->reopen());
    EXPECT_EQ(standIn.latencyTimer(adapter), 2u) << "every open sets it";

    // A library without FT_SetLatencyTimer is still D2XX: the adapter keeps its timer, bytes flow.
    StandIn older(TOLVEK_D2XX_NOLATENCY_DIR);
    const int kept = older.addAdapter("KR0011A", "Tolvek USB adapter");
    auto olderManager = standInManager(TOLVEK_D2XX_NOLATENCY_DIR);
    auto olderLine = olderManager->create("ftdi://KR0011A");
    ASSERT_TRUE(olderLine);
    EXPECT_EQ(older.latencyTimer(kept), 16u);
    const Bytes answer = pattern(5, 9); // shorter than a USB packet: held for the 16 ms timer
    older.injectBytes(kept, answer);
    Bytes got;
    // `readUpTo` gives up at the first empty read, so it is repeated until the held bytes are
    // released.
    EXPECT_TRUE(eventually([&] {
        const Bytes more = readUpTo(*olderLine, answer.size());
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= answer.size();
    }));
    EXPECT_EQ(got, answer);
}

TEST_F(FtdiLines, ReopenFindsTheAdapterBySerialWhereverItNowIsAndFailsWhenItIsGone) {
    standIn.addAdapter("KR0001A", "Tolvek USB adapter");
    const int target = standIn.addAdapter("KR0002A", "Tolvek USB adapter");
    auto line = open("KR0002A");
    ASSERT_TRUE(line);
    line->setTimeout(75);

    const int newcomer = standIn.addAdapter("KR0003A", "Tolvek USB adapter");
    // The list is now KR0003A, KR0001A, KR0002A: the target moved from position 1 to 2. A position
    // remembered from the first open would now lead to KR0001A.
    standIn.moveToFront(newcomer);
    ASSERT_TRUE(line->reopen());
    EXPECT_TRUE(standIn.isOpen(target));
    EXPECT_FALSE(standIn.isOpen(newcomer));
    uint32_t readMs = 0, writeMs = 0;
    standIn.timeouts(target, &readMs, &writeMs);
    EXPECT_EQ(readMs, 200u) << "open sets the adapter's time-outs again";
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    standIn.injectBytes(target, hello);
    EXPECT_EQ(readUpTo(*line, hello.size()), hello);

    standIn.removeAdapter(target);
    EXPECT_FALSE(line->reopen());
    uint8_t buffer[8];
    // A line closed by a failed reopen does not throw as a failed one does: reads give -1, unlike
    // the 0 of a quiet line, and writes take nothing.
    EXPECT_EQ(line->read(buffer, sizeof buffer), -1) << "a closed line delivers nothing more";
    EXPECT_EQ(line->write(hello.data(), 5), 0);
}

TEST_F(FtdiLines, AFullReceiveRingKeepsTheNewestBytes) {
    const int adapter = standIn.addAdapter("KR0008A", "Tolvek USB adapter");
    auto line = open("KR0008A");
    ASSERT_TRUE(line);
    const Bytes flood = pattern(tolvekio::kFtdiReceiveRingBytes + 5000, 6);
    standIn.injectBytes(adapter, flood);
    // Reading has to wait until the I/O thread has moved the whole flood. Reads made earlier would
    // empty the ring meanwhile, and fewer than 5000 bytes would be displaced.
    ASSERT_TRUE(eventually([&] { return standIn.settled(adapter) != 0; }));

    // Asks for more than the ring holds, so the loop ends with an empty read and would reveal any
    // byte beyond the ring's size.
    const Bytes kept = readUpTo(*line, flood.size());
    ASSERT_EQ(kept.size(), tolvekio::kFtdiReceiveRingBytes);
    EXPECT_TRUE(kept == Bytes(flood.end() - static_cast<std::ptrdiff_t>(kept.size()), flood.end()));
}

TEST_F(FtdiLines, AFullTransmitRingMakesWriteWaitAndLosesNothing) {
    const int adapter = standIn.addAdapter("KR0009A", "Tolvek USB adapter");
    auto line = open("KR0009A");
    ASSERT_TRUE(line);
    // A short time-out, because the writes to the full ring below wait for room that does not
    // come.
    line->setTimeout(20);
    standIn.holdWrites(adapter, 1);

    const Bytes data = pattern(tolvekio::kFtdiTransmitRingBytes + 70000, 7);
    size_t accepted = static_cast<size_t>(line->write(data.data(), static_cast<uint32_t>(data.size())));
    // Exactly the ring's size, although the I/O thread is running: bytes leave the ring only once
    // FT_Write has taken them.
    EXPECT_EQ(accepted, tolvekio::kFtdiTransmitRingBytes)
        << "a full ring takes no more, and overwrites nothing";
    EXPECT_EQ(line->write(data.data() + accepted, 100), 0);

    standIn.holdWrites(adapter, 0);
    // Each write may take only part of the rest, so the next one resumes at `accepted`. The round
    // limit ends the loop if the ring stops draining.
    for (int i = 0; i < 1000 && accepted < data.size(); ++i)
        accepted += static_cast<size_t>(
            line->write(data.data() + accepted, static_cast<uint32_t>(data.size() - accepted)));
    ASSERT_EQ(accepted, data.size());

    Bytes atAdapter;
    ASSERT_TRUE(eventually([&] {
        const Bytes more = standIn.written(adapter);
        atAdapter.insert(atAdapter.end(), more.begin(), more.end());
        return atAdapter.size() >= data.size();
    }));
    EXPECT_TRUE(atAdapter == data) << "every byte, once, in order";
}
