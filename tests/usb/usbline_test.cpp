// The USB line and its type manager with the real libusb against devices emulated by umockdev:
// listing and ordinals, opening, bulk transfers to a simulated bootloader, failures, usb.log.
#include "tests/common/blockroundtrip.h"
#include "tests/common/bytepattern.h"
#include "tests/common/tempdir.h"
#include "tests/usb/usbtestbed.h"

#include "device/blockdevice.h"
#include "device/blockdeviceregistry.h"
#include "l2bl/standardl2bldriver.h"
#include "tolvekio/deviceaddress.h"
#include "tolvekio/exceptions.h"
#include "tolvekio/standardlinemanager.h"
#include "tolvekio/standardtlmx.h"
#include "tolvekio/usb/libusbline.h"
#include "tolvekio/usb/libusblinemanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace usbtest;
using tolvekio::IoLine;
using tolvekio::IoLineError;
using tolvekio::LibUsbEntryPoints;
using tolvekio::LibUsbLineManager;

namespace {

using testbytes::pattern;

// A file that cannot be opened reads as an empty string, the same as an empty file, so a caller
// that compares with exact text fails in both cases.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The members go in reverse order after the test body: first the fixture's hold on the manager,
// then the folder with usb.log, then the emulated bus. Lines a test opens are its locals, so they
// are closed while all three still exist.
struct UsbLines : testing::Test {
    UsbTestbed bus;
    testsupport::TempDir dir;
    std::shared_ptr<LibUsbLineManager> manager;

    // Tests plug their devices in after this, so the manager has to find devices that were not
    // there when it was initialised. A failed assertion here keeps the test body from running.
    void SetUp() override {
        manager = std::make_shared<LibUsbLineManager>(LibUsbEntryPoints::linked(), usbLog());
        ASSERT_TRUE(manager->init());
    }

    std::string usbLog() const { return dir.file("usb.log"); }

    // Opens `address` through the line manager and identifies the device behind it.
    std::unique_ptr<StandardL2blDriver> identify(tolvekio::StandardLineManager& lines,
                                                 const std::string& address) {
        // Null both when the address does not open and when the packet layer is of another type;
        // the caller gets a null driver either way.
        auto tlmx = std::dynamic_pointer_cast<tolvekio::StandardTlmx>(lines.open(address));
        if (!tlmx)
            return nullptr;
        tlmx->setReceiveLimitMs(10000); // a failing test ends in seconds
        auto driver = std::make_unique<StandardL2blDriver>(tlmx);
        if (!driver->initialize(address))
            return nullptr;
        return driver;
    }
};

} // namespace

// Two devices share both ids, one differs in the product id and one in the vendor id. The test
// checks the listed names first, then opens each address and sees which simulator was spoken to.
TEST_F(UsbLines, EveryListedAddressOpensTheDeviceItListsWithTwoProductIds) {
    auto other = devsim::BootloaderSim::preset(210);
    auto foreign = devsim::BootloaderSim::preset(210);
    auto one = devsim::BootloaderSim::preset(210);
    auto two = devsim::BootloaderSim::preset(210);
    bus.add(0x6666, 0x0002, other);
    bus.add(0x1234, 0x0001, foreign);
    bus.add(0x6666, 0x0001, one);
    bus.add(0x6666, 0x0001, two);
    const std::vector<std::shared_ptr<devsim::BootloaderSim>> all = {other, foreign, one, two};

    // libusb decides the order; the ordinals count per product id within it.
    std::vector<std::string> listed = manager->listAddresses();
    // Four devices are plugged in and three listed: the one with vendor id 1234 is left out.
    ASSERT_EQ(listed.size(), 3u);
    const auto otherAt = std::find(listed.begin(), listed.end(), "usb://6666:0002:0");
    ASSERT_NE(otherAt, listed.end());
    std::vector<std::string> sameProduct;
    for (const std::string& address : listed)
        if (address != *otherAt)
            sameProduct.push_back(address);
    // The ordinals must be 0 and 1 wherever libusb puts the 0002 device, even between the two: a
    // device with another product id does not use up a number.
    EXPECT_EQ(sameProduct, (std::vector<std::string>{"usb://6666:0001:0", "usb://6666:0001:1"}));

    // Which device an address reaches: the one whose simulated bootloader was asked.
    tolvekio::StandardLineManager lines({manager});
    // Finds the device from its side: forget the requests of all simulators, identify through the
    // address, then look for the simulator that has requests. Null means that the address did not
    // open, the device was not identified or no simulator was asked.
    auto reached = [&](const std::string& address) -> std::shared_ptr<devsim::BootloaderSim> {
        for (const auto& sim : all)
            sim->clearRequests();
        if (!identify(lines, address))
            return nullptr;
        std::shared_ptr<devsim::BootloaderSim> found;
        for (const auto& sim : all)
            if (!sim->requests().empty()) {
                EXPECT_FALSE(found) << address << " reached two devices";
                found = sim;
            }
        return found;
    };
    EXPECT_EQ(reached("usb://6666:0002:0"), other);
    const auto first = reached("usb://6666:0001:0");
    const auto second = reached("usb://6666:0001:1");
    // Either pairing is right, since the order of the two is libusb's choice. Both addresses
    // reaching one device fails, and so does a null.
    EXPECT_TRUE((first == one && second == two) || (first == two && second == one))
        << "each listed address opens a device of its own";
    // Compared with the device found above, so this also shows that the ordinal still means the
    // same device on a later open.
    EXPECT_EQ(reached("usb://6666:1:1"), second) << "hexadecimal fields need no leading zeros";
    EXPECT_EQ(reached("usb://6666:2:0"), other);

    // With two such devices the ordinals are 0 and 1, so 2 is the first one past the end.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(lines.open("usb://6666:0001:2"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Device not found\n");
}

// A device is attached, so an opening that guessed at the bad field would have something to reach.
// The expected text depends on the address alone, not on what is on the bus.
TEST_F(UsbLines, MalformedAddressesAreDeclinedNamingTheFormsNotAConversionError) {
    bus.add(0x6666, 0x0001);
    tolvekio::StandardLineManager lines({manager});
    // The fields fail in different ways: no digits of the base, empty, absent, or too large.
    // 1ffffffff needs 33 bits and 99999999999 is above 4294967295, so neither may be cut down to a
    // value that fits.
    for (const char* address : {"usb://zz:0001:0", "usb://6666::0", "usb://6666:0001:x", "usb://:1:0",
                                "usb://6666:0001:99999999999", "usb://1ffffffff:1:0", "usb://6666:0001"}) {
        SCOPED_TRACE(address);
        tolvekio::LineManager::Opening opened;
        EXPECT_NO_THROW(opened = lines.tryOpen(address));
        EXPECT_FALSE(opened.tlmx);
        EXPECT_EQ(opened.failure, tolvekio::DeviceAddress::invalidText(address));
    }
}

// Three causes, three texts: the ids exist but the ordinal is too high, no device has the ids, and
// the device is there but its interface cannot be claimed.
TEST_F(UsbLines, AFailedOpenSaysWhy) {
    EmulatedUsbDevice& device = bus.add(0x6666, 0x0001);
    tolvekio::StandardLineManager lines({manager});
    testing::internal::CaptureStdout();
    EXPECT_EQ(
        lines.tryOpen("usb://6666:0001:1").failure,
        "no USB device 6666:0001:1 is attached (N counts the devices with these ids from 0; 1 is attached)");
    EXPECT_EQ(lines.tryOpen("usb://6666:0002:0").failure,
              "no USB device with vendor id 6666 and product id 0002 is attached");
    testing::internal::GetCapturedStdout();
    // EBUSY is the kernel's answer when the interface is already claimed elsewhere.
    device.failClaim(EBUSY);
    EXPECT_EQ(lines.tryOpen("usb://6666:0001:0").failure,
              "the USB device 6666:0001:0 is in use by another program");
}

// Runs the whole path from the address through line, packet layer and driver to a block written
// and read back, then looks at the transfers this caused on the bus.
TEST_F(UsbLines, IdentifiesAndWritesAndReadsBackABlockWithReadsOfWholePackets) {
    EmulatedUsbDevice& device = bus.add(0x6666, 0x0001, devsim::BootloaderSim::preset(202));
    tolvekio::StandardLineManager lines({manager});
    auto tlmx = std::dynamic_pointer_cast<tolvekio::StandardTlmx>(lines.open("usb://6666:0001:0"));
    ASSERT_TRUE(tlmx);
    EXPECT_EQ(tlmx->readSize(), 64);
    tlmx->setReceiveLimitMs(10000);
    StandardL2blDriver driver(tlmx);
    ASSERT_TRUE(driver.initialize("usb://6666:0001:0"));
    EXPECT_EQ(driver.systemType(), SystemType(203, 0)) << "a 202 seen over USB is a 203";

    // An assertion that fails inside the helper only returns from the helper; this wrapper ends
    // the test as well.
    ASSERT_NO_FATAL_FAILURE(devsimtest::expectLastBlockRoundTrip(driver, *device.sim, 11));

    // Every read asks for whole 64-byte packets of the bulk endpoint.
    const std::vector<uint32_t> lengths = device.inTransferLengths();
    // Without this the loop below would pass on an empty list, having checked nothing.
    ASSERT_FALSE(lengths.empty());
    // A bulk read must have room for a whole packet. With a length of 100, a first packet of 64
    // bytes leaves room for 36, and a second full packet would end the transfer as an overflow.
    for (uint32_t length : lengths)
        EXPECT_EQ(length % 64, 0u) << length;
    EXPECT_EQ(readFile(usbLog()), "claimed_interface: 0\n");
}

// One line goes through four situations in turn: nothing to read, an answer shorter than the
// buffer, a transfer ended by the time-out with bytes in it, and a write.
TEST_F(UsbLines, AReadWaitsThroughItsTimeOutAndKeepsBytesThatCameBeforeIt) {
    EmulatedUsbDevice& device = bus.add(0x6666, 0x0001);
    auto line = manager->create("usb://6666:0001:0");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->readWaitsForInput());
    EXPECT_EQ(line->bytesAvailable(), -1);

    uint8_t buffer[1024];
    // Silence is a result of 0, not an exception; the packet layer above decides when it has
    // waited long enough.
    EXPECT_EQ(line->read(buffer, sizeof buffer), 0) << "nothing within the capped wait";
    line->setTimeout(5);
    EXPECT_EQ(line->read(buffer, sizeof buffer), 0);

    const Bytes answer = pattern(100, 12);
    device.inject(answer);
    ASSERT_EQ(line->read(buffer, sizeof buffer), 100);
    EXPECT_EQ(Bytes(buffer, buffer + 100), answer);

    // The device sends less than the buffer and then nothing: the time-out ends the transfer, and
    // the bytes that did arrive are the read's result, not lost.
    device.setFillWholeBuffers(true);
    // The time-out of 5 set above still holds. libusb reports the time-out and the count of 40
    // together, so a line that looked at the result code alone would drop these bytes.
    device.inject(Bytes(answer.begin(), answer.begin() + 40));
    ASSERT_EQ(line->read(buffer, sizeof buffer), 40);
    EXPECT_EQ(Bytes(buffer, buffer + 40), Bytes(answer.begin(), answer.begin() + 40));

    const Bytes request = pattern(300, 13);
    testing::internal::CaptureStdout();
    EXPECT_EQ(line->write(request.data(), 300), 300);
    const std::string trace = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the trace begins with the word and the first dump line.
    EXPECT_EQ(trace.rfind("write\n00000000: ", 0), 0u) << trace;
    EXPECT_EQ(device.received(), request);
}

namespace {
// The text of the IoLineError `transfer` throws; empty when it throws none.
template <typename Transfer> std::string errorOf(Transfer transfer) {
    try {
        // Only IoLineError becomes text. Any other exception passes through and fails the test, or
        // ends the whole program when this runs on a thread of the test's own.
        transfer();
    } catch (const IoLineError& e) {
        return e.what();
    }
    return {};
}
} // namespace

// Each failure is tried in both directions on the same line, so the second case also shows that
// the line goes on working after the first.
TEST_F(UsbLines, TransferFailuresSayWhatHappenedInWordsAndWhichDevice) {
    EmulatedUsbDevice& device = bus.add(0x6666, 0x0001);
    auto line = manager->create("usb://6666:0001:0");
    ASSERT_TRUE(line);
    struct Case {
        int errnoValue; // the URB's status, as the kernel ends it
        const char* words;
    };
    for (const Case c : {Case{EPROTO, "Input/Output Error (LIBUSB_ERROR_IO)"},
                         Case{EOVERFLOW, "Overflow (LIBUSB_ERROR_OVERFLOW)"}}) {
        SCOPED_TRACE(c.words);
        uint8_t bytes[8] = {};
        // Bit 7 of an endpoint address gives the direction: 0x02 is OUT, used by the write, and
        // 0x81 is IN, used by the read.
        device.failNextTransfer(0x02, c.errnoValue);
        testing::internal::CaptureStdout();
        EXPECT_EQ(errorOf([&] { line->write(bytes, sizeof bytes); }),
                  std::string("Writing to the USB device 6666:0001 (bus 1, port 2) failed: ") + c.words);
        testing::internal::GetCapturedStdout();
        device.failNextTransfer(0x81, c.errnoValue);
        EXPECT_EQ(errorOf([&] { line->read(bytes, sizeof bytes); }),
                  std::string("Reading from the USB device 6666:0001 (bus 1, port 2) failed: ") + c.words);
        EXPECT_TRUE(line->isOpen()) << "a failed transfer is not a lost device";
    }
}

// The limit keeps an endpoint that halts again after every clear from holding a transfer forever.
// It is tested at its edge: as many halts as the limit succeed, one more fails.
TEST_F(UsbLines, AHaltedEndpointIsClearedAndTheTransferRepeatedABoundedNumberOfTimes) {
    EmulatedUsbDevice& device = bus.add(0x6666, 0x0001);
    auto line = manager->create("usb://6666:0001:0");
    ASSERT_TRUE(line);
    const Bytes request = pattern(200, 21);
    const Bytes answer = pattern(100, 22);
    uint8_t buffer[1024];
    testing::internal::CaptureStdout();

    // Halted for as many clears as one transfer may make: it goes through, each byte once.
    device.haltAfter(0x02, 0, tolvekio::kUsbHaltClearLimit);
    EXPECT_EQ(line->write(request.data(), static_cast<uint32_t>(request.size())), 200);
    EXPECT_EQ(device.received(), request);
    // The device's count of clears is never reset in this test, so the later check expects the sum
    // of both writes: 3 and 3 make 6.
    EXPECT_EQ(device.clearedHalts(0x02), tolvekio::kUsbHaltClearLimit);
    device.inject(answer);
    device.haltAfter(0x81, 0, 1);
    ASSERT_EQ(line->read(buffer, sizeof buffer), 100);
    EXPECT_EQ(Bytes(buffer, buffer + 100), answer);
    EXPECT_EQ(device.clearedHalts(0x81), 1);

    // One halt more than that: the transfer fails, saying so, after that many clears and no more.
    device.haltAfter(0x02, 0, tolvekio::kUsbHaltClearLimit + 1);
    // Four halts against a limit of three: each of the first three is cleared and the transfer
    // tried again, the fourth ends it with the error.
    EXPECT_EQ(errorOf([&] { line->write(request.data(), static_cast<uint32_t>(request.size())); }),
              "Writing to the USB device 6666:0001 (bus 1, port 2) failed: its endpoint 0x02 halted again "
              "after 3 clears");
    EXPECT_EQ(device.clearedHalts(0x02), 2 * tolvekio::kUsbHaltClearLimit);
    // The device keeps all it has received, so equality with the single first request means the
    // failed write added no byte.
    EXPECT_EQ(device.received(), request) << "nothing of the failed write arrived";
    device.haltAfter(0x81, 0, tolvekio::kUsbHaltClearLimit + 1);
    EXPECT_EQ(errorOf([&] { line->read(buffer, sizeof buffer); }),
              "Reading from the USB device 6666:0001 (bus 1, port 2) failed: its endpoint 0x81 halted again "
              "after 3 clears");
    const std::string traces = testing::internal::GetCapturedStdout();
    // Searched for rather than compared whole, because the captured output holds the dumps of the
    // writes too.
    EXPECT_NE(traces.find("Cleared a halt of endpoint 0x02 of the USB device 6666:0001 (bus 1, port 2)\n"),
              std::string::npos)
        << traces;
}

TEST_F(UsbLines, AnUnpluggedDeviceSaysItWasDisconnectedNamingWhereItWas) {
    // Takes port 2, so the device under test sits on port 3 and the message has to name the real
    // place.
    bus.add(0x6666, 0x0002);
    EmulatedUsbDevice& device = bus.add(0x6666, 0x0001);
    auto line = manager->create("usb://6666:0001:0");
    ASSERT_TRUE(line);
    const std::string gone = "The USB device 6666:0001 (bus 1, port 3) was disconnected";

    // Unplugged while a read waits, then every later transfer says the same.
    line->setTimeout(100000);
    uint8_t buffer[64] = {};
    std::string whileReading;
    // A read may end with nothing before the device is gone; errorOf then gives an empty text and
    // the loop reads again. Only this thread touches whileReading until the join, so the string
    // needs no lock.
    std::thread reader([&] {
        // The bound is a safety net: the first read that meets the unplugged device ends the loop.
        for (int i = 0; i < 2000 && whileReading.empty(); ++i)
            whileReading = errorOf([&] { line->read(buffer, sizeof buffer); });
    });
    device.unplugAfter(0);
    reader.join();
    EXPECT_EQ(whileReading, gone);
    EXPECT_FALSE(line->isOpen());
    testing::internal::CaptureStdout();
    EXPECT_EQ(errorOf([&] { line->write(buffer, sizeof buffer); }), gone);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(errorOf([&] { line->read(buffer, sizeof buffer); }), gone);
}

// Without the discarding, the driver would take old bytes for the answer to its first request and
// every later answer would be one behind.
TEST_F(UsbLines, OpeningDiscardsWhatAnInterruptedSessionLeftOnTheInEndpoint) {
    EmulatedUsbDevice& device = bus.add(0x6666, 0x0001, devsim::BootloaderSim::preset(202));
    // The answer of a request the last session never read, behind more than one transfer's worth of
    // other bytes it left.
    std::vector<uint8_t> payload = pattern(40, 31);
    const Bytes leftOver = pattern(9000, 32);
    // A complete, well-formed frame: its check bytes would not give it away as stale, so it has to
    // be removed before the first request.
    const Bytes staleAnswer = tolvekio::StandardTlmx::frame(0x03, &payload);
    device.inject(leftOver);
    device.inject(staleAnswer);

    tolvekio::StandardLineManager lines({manager});
    testing::internal::CaptureStdout();
    auto driver = identify(lines, "usb://6666:0001:0");
    const std::string traces = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(driver) << "the first answer read is the answer to the first request";
    EXPECT_EQ(driver->systemType(), SystemType(203, 0));
    // A frame adds 6 bytes to its payload, so the stale answer is 46 bytes long and the trace must
    // say 9046.
    EXPECT_NE(traces.find("Discarded " + std::to_string(leftOver.size() + staleAnswer.size()) +
                          " stale bytes from the USB device 6666:0001:0\n"),
              std::string::npos)
        << traces;

    // A clean start discards nothing and keeps what comes after it; a halt the last session left on
    // the IN endpoint is lifted on the way.
    device.haltAfter(0x81, 0, 1);
    auto line = manager->create("usb://6666:0001:0");
    ASSERT_TRUE(line);
    // The test has not read yet, so it was the opening that met the halt and cleared it.
    EXPECT_EQ(device.clearedHalts(0x81), 1);
    const Bytes fresh = pattern(30, 33);
    // Sent after the opening, so it belongs to the new session and must arrive in full.
    device.inject(fresh);
    uint8_t buffer[1024];
    ASSERT_EQ(line->read(buffer, sizeof buffer), 30);
    EXPECT_EQ(Bytes(buffer, buffer + 30), fresh);
}

// Covers a driver that can be detached, one that cannot, and an interface bound to usbfs, which is
// how Linux shows that a program holds it through user space. The last counts as in use although
// it could be detached: detaching it would take the device from that program.
TEST_F(UsbLines, AKernelDriverOnTheInterfaceIsDetachedForTheLineOrNamed) {
    struct Case {
        const char* driver;
        bool detachable;
        const char* failure; // empty: the line opens
    };
    // One device per case, each with a product id of its own.
    const Case cases[] = {
        {"cdc_acm", true, ""},
        {"cdc_acm", false,
         "the USB device 6666:0012:0 is held by the kernel driver cdc_acm, which libusb could not detach: "
         "Other error (LIBUSB_ERROR_OTHER)"},
        {"usbfs", true, "the USB device 6666:0013:0 is in use by another program"},
    };
    tolvekio::StandardLineManager lines({manager});
    // Goes up by one per case, which is where the 0012 and 0013 in the expected texts come from.
    uint16_t product = 0x0011;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.driver) + (c.detachable ? " detachable" : " held"));
        EmulatedUsbDevice& device = bus.add(0x6666, product, devsim::BootloaderSim::preset(202));
        char address[32];
        // The device was added with the same value just before; the increment takes effect for the
        // next case only.
        std::snprintf(address, sizeof address, "usb://6666:%04x:0", product++);
        device.bindKernelDriver(c.driver, c.detachable);
        tolvekio::LineManager::Opening opened = lines.tryOpen(address);
        EXPECT_EQ(opened.failure, c.failure);
        if (!*c.failure) {
            EXPECT_TRUE(opened.tlmx);
            EXPECT_EQ(device.kernelDriver(), "") << "let go while the line holds the interface";
        }
        // Closes the line where one was opened and does nothing where the opening failed. The
        // check after it therefore also shows that a failed opening leaves the kernel driver
        // bound.
        opened.tlmx.reset();
        EXPECT_EQ(device.kernelDriver(), c.driver) << "bound again once the line is closed";
    }
    // And a detached driver does not keep the bootloader from answering.
    EXPECT_TRUE(identify(lines, "usb://6666:0011:0"));
}

// The limit given to the call, 200 ms, must end the wait, and running into it must not harm the
// line or the packet layer.
TEST_F(UsbLines, ADeviceThatStopsAnsweringEndsTheShortWaitOfThePacketLayerNotTheLongOne) {
    EmulatedUsbDevice& device = bus.add(0x6666, 0x0001); // no bootloader: nothing ever answers
    tolvekio::StandardLineManager lines({manager});
    auto tlmx = lines.open("usb://6666:0001:0");
    ASSERT_TRUE(tlmx);
    std::vector<uint8_t> request = pattern(8, 51);
    std::vector<uint8_t> payload;
    testing::internal::CaptureStdout();
    tlmx->sendPacket(0x03, &request);
    EXPECT_THROW(tlmx->receivePacketWithin(&payload, 200), tolvekio::TimeoutException);
    // The line still works: an answer that does come is the next packet.
    std::vector<uint8_t> answer = pattern(12, 52);
    device.inject(tolvekio::StandardTlmx::frame(0x03, &answer));
    // The longer limit only allows for a slow machine; the answer is already waiting.
    EXPECT_EQ(tlmx->receivePacketWithin(&payload, 10000), 0x03u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(payload, answer);
}

// Three steps on one line: a write ended by its time-out, a write ended by a cancel from another
// thread, and transfers begun after the cancel, which must return 0 at once.
TEST_F(UsbLines, AWriteTheDeviceDoesNotTakeEndsOnItsTimeOutOrACancelAndLaterTransfersAtOnce) {
    EmulatedUsbDevice& device = bus.add(0x6666, 0x0001);
    auto line = manager->create("usb://6666:0001:0");
    ASSERT_TRUE(line);
    const Bytes request = pattern(100, 41);
    device.setRefuseOut(true);
    testing::internal::CaptureStdout();
    line->setTimeout(120);
    EXPECT_EQ(line->write(request.data(), 100), 0) << "nothing taken within the time-out";

    // With a time-out far longer than any test, only the cancel can end the write.
    line->setTimeout(3600 * 1000);
    // Starts at a value the write is not expected to return, so the 0 checked after the join comes
    // from the write itself.
    int32_t written = -1;
    std::thread writer([&] { written = line->write(request.data(), 100); });
    // The cancel has to meet a write under way. Cancelling before the device has refused a
    // transfer could test only a line cancelled beforehand.
    EXPECT_TRUE(device.waitForRefusedOut());
    line->cancel();
    writer.join();
    EXPECT_EQ(written, 0);
    EXPECT_TRUE(device.received().empty());

    // From here the device would take the write and has ten bytes ready to read, so a result of 0
    // can only come from the cancel.
    device.setRefuseOut(false);
    device.inject(pattern(10, 42));
    // Counted before the read and compared after it: a cancelled line must not even submit an IN
    // transfer.
    const size_t inTransfers = device.inTransferLengths().size();
    uint8_t buffer[64];
    EXPECT_EQ(line->write(request.data(), 100), 0) << "a cancelled line sends nothing more";
    EXPECT_EQ(line->read(buffer, sizeof buffer), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(device.inTransferLengths().size(), inTransfers) << "nor does it wait for input";
    EXPECT_TRUE(device.received().empty());
}

// Follows the log and the claim counts through a refused claim, an opening, a reopening and the
// closing. Each claim that succeeds must be matched by one release.
TEST_F(UsbLines, ClaimResultsGoToUsbLogAndAFailedClaimOpensNothing) {
    EmulatedUsbDevice& device = bus.add(0x6666, 0x0001);
    device.failClaim(EBUSY);
    EXPECT_FALSE(manager->create("usb://6666:0001:0"));
    // -6 is LIBUSB_ERROR_BUSY, libusb's code for the EBUSY set above.
    EXPECT_EQ(readFile(usbLog()), "claim_interface: -6\n");

    device.failClaim(0);
    auto line = manager->create("usb://6666:0001:0");
    ASSERT_TRUE(line);
    EXPECT_EQ(readFile(usbLog()), "claimed_interface: 0\n") << "emptied for the new line";

    // Unlike a new line, a reopened one adds to the log, so the first entry stays. It releases the
    // interface and claims it again: two claims and one release, the refused claim not counted.
    ASSERT_TRUE(line->reopen());
    EXPECT_EQ(device.claims(), 2);
    EXPECT_EQ(device.releases(), 1);
    EXPECT_EQ(readFile(usbLog()), "claimed_interface: 0\nclaimed_interface: 0\n");
    device.inject({1, 2, 3});
    uint8_t buffer[64];
    EXPECT_EQ(line->read(buffer, sizeof buffer), 3) << "the reopened line reads";
    line.reset();
    EXPECT_EQ(device.releases(), 2);
}

// Twenty openings on four threads share one manager and one log. Since a new line empties the log,
// the number of entries left depends on timing; the test checks only that each is whole.
TEST_F(UsbLines, LinesOnSeveralThreadsWriteWholeLinesToUsbLog) {
    bus.add(0x6666, 0x0001);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this] {
            for (int i = 0; i < 5; ++i)
                EXPECT_TRUE(manager->create("usb://6666:0001:0"));
        });
    for (std::thread& t : threads)
        t.join();
    const std::string log = readFile(usbLog());
    // An empty log would let the loop pass without a check, and back() needs at least one
    // character.
    ASSERT_FALSE(log.empty());
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line, "claimed_interface: 0");
    // getline also accepts a last line without its line end, so that is checked separately.
    EXPECT_EQ(log.back(), '\n');
}

namespace {
// Stands in for libusb's bulk transfer: a time-out after 3 bytes.
int timeOutAfterThreeBytes(libusb_device_handle*, unsigned char, unsigned char* data, int, int* transferred,
                           unsigned int) {
    // Writes three bytes whatever length was asked for, so the caller's buffer must hold at least
    // that many.
    data[0] = 'a';
    data[1] = 'b';
    data[2] = 'c';
    *transferred = 3;
    return LIBUSB_ERROR_TIMEOUT;
}
} // namespace

// A single missing function is enough to turn the transport off, and a replaced one must be what
// the lines really call.
TEST_F(UsbLines, TheLinesCallTheEntryPointTableAndAnIncompleteTableMeansNoTransport) {
    LibUsbEntryPoints incomplete = LibUsbEntryPoints::linked();
    incomplete.resetDevice = nullptr;
    LibUsbLineManager absent(incomplete, usbLog());
    EXPECT_FALSE(absent.init());
    // A matching device is attached, so the empty list and the refused opening are due to the
    // table and not to an empty bus.
    bus.add(0x6666, 0x0001);
    EXPECT_TRUE(absent.listAddresses().empty());
    EXPECT_FALSE(absent.create("usb://6666:0001:0"));

    LibUsbEntryPoints replaced = LibUsbEntryPoints::linked();
    replaced.bulkTransfer = &timeOutAfterThreeBytes;
    LibUsbLineManager withFake(replaced, usbLog());
    ASSERT_TRUE(withFake.init());
    auto line = withFake.create("usb://6666:0001:0");
    ASSERT_TRUE(line);
    uint8_t buffer[64];
    // The emulated device was given nothing to send, so these bytes can only have come through the
    // replaced table entry.
    EXPECT_EQ(line->read(buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, buffer + 3), "abc");
}
