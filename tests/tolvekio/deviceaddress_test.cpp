// What a device address looks like: the forms both front ends take, the one error that names them,
// and the address strings handed to the line manager.
#include "tolvekio/deviceaddress.h"
#include "tolvekio/posix/posixuartlinemanager.h"
#include "tolvekio/posix/tcplinemanager.h"
#include "tolvekio/usb/libusblinemanager.h"

#include <gtest/gtest.h>

#include <string>

using namespace tolvekio;

namespace {

const std::string kForms =
    "addresses look like uart://COM3 (COM1 to COM255), tlmx://HOST:PORT, ftdi://SERIAL or "
    "usb://VENDOR:PRODUCT:N (hexadecimal ids, N counting from 0)";
const std::string kRemoteForms =
    "a remote address is HOST or HOST:PORT (a host name or IPv4 address, and a port "
    "from 1 to 65535; 5513 when none is given)";

} // namespace

TEST(DeviceAddress, GoodAddressesGiveTheLineAddressTheLineManagerTakes) {
    const struct {
        const char* text;
        const char* line;
    } cases[] = {
        {"uart://COM3", "uart://COM3"},
        {"uart://COM007", "uart://COM7"}, // decimal: leading zeros do not matter
        {"uart://COM1", "uart://COM1"},
        {"uart://COM255", "uart://COM255"},
        {"  uart://COM41\n", "uart://COM41"}, // surrounding blanks, as a pasted address has them
        {"tlmx://10.0.0.7:5513", "tlmx://10.0.0.7:5513"},
        {"tlmx://192.168.001.010:1", "tlmx://192.168.001.010:1"}, // the TCP line drops the zeros itself
        {"tlmx://device.local:65535", "tlmx://device.local:65535"},
        {"tlmx://unit-7_b:05513", "tlmx://unit-7_b:5513"},
        {"ftdi://KR0001A", "ftdi://KR0001A"},
        {"usb://6666:0001:0", "usb://6666:0001:0"},
        {"usb://6666:1:1", "usb://6666:0001:1"},
        {"usb://ABCD:fFfF:12", "usb://abcd:ffff:12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The marker shows that a successful parse leaves the caller's string alone rather than
        // clearing it.
        std::string error = "untouched";
        const std::optional<DeviceAddress> a = DeviceAddress::parse(c.text, &error);
        ASSERT_TRUE(a);
        EXPECT_EQ(error, "untouched");
        EXPECT_EQ(a->lineAddress(), c.line);
        // Formatted and parsed again, it is the same address.
        const std::optional<DeviceAddress> again = DeviceAddress::parse(a->lineAddress());
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *a);
    }
    // The getters show what the fields hold once the text is gone: 6666 must come back as 0x6666,
    // not as decimal, and 00a1 as 0xa1. These results are dereferenced without a check, so the
    // texts must stay valid ones.
    const DeviceAddress usb = *DeviceAddress::parse("usb://6666:00a1:3");
    EXPECT_EQ(usb.scheme(), DeviceAddress::Scheme::Usb);
    EXPECT_EQ(usb.vendorId(), 0x6666);
    EXPECT_EQ(usb.productId(), 0xa1);
    EXPECT_EQ(usb.ordinal(), 3u);
    const DeviceAddress tcp = *DeviceAddress::parse("tlmx://host:7");
    EXPECT_EQ(tcp.host(), "host");
    EXPECT_EQ(tcp.port(), 7);
    EXPECT_EQ(DeviceAddress::parse("uart://COM12")->comPort(), 12);
    EXPECT_EQ(DeviceAddress::parse("ftdi://KR9A")->serial(), "KR9A");
}

// The rows probe the edges of each number and the laxness of common conversion functions. COM0 and
// COM256 lie just outside the range, 1ffff does not fit 16 bits, the long run of nines is far past
// 32 bits, and +3 would pass a conversion that takes a sign. Case counts too: com3 and UART are
// both refused.
TEST(DeviceAddress, BadAddressesAreRefusedWithOneTextNamingTheForms) {
    const struct {
        // A std::string rather than a char pointer, since two rows are built at run time: one from
        // 15 characters that include an escape code, one from 200 letters.
        std::string text;
        // Differs from the text in just the last two rows: the escape byte becomes one question
        // mark, and 200 characters are cut to the first 80 followed by three dots. Blanks are not
        // trimmed in the quote, so three spaces stay three.
        std::string shown; // how the error quotes it
    } cases[] = {
        {"", ""},
        {"   ", "   "},
        {"tcp", "tcp"}, // the placeholder of the device list
        {"COM3", "COM3"},
        {"uart://com3", "uart://com3"},
        {"uart://COM3x", "uart://COM3x"},
        {"uart://COM", "uart://COM"},
        {"uart://COM0", "uart://COM0"},
        {"uart://COM256", "uart://COM256"},
        {"uart://COM99999999999999999999", "uart://COM99999999999999999999"},
        {"uart://COM+3", "uart://COM+3"},
        {"UART://COM3", "UART://COM3"},
        {"tlmx://host", "tlmx://host"},
        {"tlmx://host:", "tlmx://host:"},
        {"tlmx://:5513", "tlmx://:5513"},
        {"tlmx://host:abc", "tlmx://host:abc"},
        {"tlmx://host:0", "tlmx://host:0"},
        {"tlmx://host:65536", "tlmx://host:65536"},
        {"tlmx://host:+5513", "tlmx://host:+5513"},
        {"tlmx://a:b:5513", "tlmx://a:b:5513"},
        {"tlmx://my host:5513", "tlmx://my host:5513"},
        {"tlmx://-host:5513", "tlmx://-host:5513"},
        {"ftdi://", "ftdi://"},
        {"ftdi://KR 1A", "ftdi://KR 1A"},
        {"usb://zz:yy:1", "usb://zz:yy:1"},
        {"usb://6666::0", "usb://6666::0"},
        {"usb://:1:0", "usb://:1:0"},
        {"usb://6666:0001:x", "usb://6666:0001:x"},
        {"usb://6666:0001:-1", "usb://6666:0001:-1"},
        {"usb://6666:0001", "usb://6666:0001"},
        {"usb://1ffff:1:0", "usb://1ffff:1:0"},
        {"usb://6666:0001:99999999999", "usb://6666:0001:99999999999"},
        {"usb://6666:0001:0:0", "usb://6666:0001:0:0"},
        {"foo://bar", "foo://bar"},
        // A terminal's control codes are not echoed.
        {std::string("uart://COM3\x1b[2J", 15), "uart://COM3?[2J"},
        {std::string(200, 'x'), std::string(80, 'x') + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(DeviceAddress::parse(c.text, &error));
        EXPECT_EQ(error, "Invalid address \"" + c.shown + "\": " + kForms);
        EXPECT_EQ(DeviceAddress::invalidText(c.text), error);
        EXPECT_FALSE(DeviceAddress::parse(c.text)); // without a place for the error
    }
}

TEST(DeviceAddress, RemoteAddressIsHostOrHostAndPort) {
    const struct {
        const char* text;
        const char* line;
    } good[] = {
        {"10.0.0.5", "tlmx://10.0.0.5:5513"},
        {"10.0.0.5:6000", "tlmx://10.0.0.5:6000"},
        {"device.local", "tlmx://device.local:5513"},
        {" 127.0.0.1:80 ", "tlmx://127.0.0.1:80"},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        const std::optional<DeviceAddress> a = DeviceAddress::parseRemote(c.text);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->lineAddress(), c.line);
        // An address typed in the remote form equals the same one typed in full, so later code
        // need not know which form was used.
        EXPECT_EQ(*DeviceAddress::parse(a->lineAddress()), *a);
    }
    for (const char* text : {"", "10.0.0.5:", ":5513", "10.0.0.5:abc", "10.0.0.5:0", "10.0.0.5:70000",
                             "10.0.0.5:5513:1", "tlmx://10.0.0.5:5513", "my host", "10.0.0.5:-1"}) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(DeviceAddress::parseRemote(text, &error));
        EXPECT_EQ(error, "Invalid remote address \"" + std::string(text) + "\": " + kRemoteForms);
    }
}

TEST(DeviceAddress, EveryTransportTakesTheAddressesThatAreItsOwnAndNamesTheFormsForMalformedOnes) {
    // The transports' own reading of an address agrees with this one: a line address made here is
    // never refused as malformed, and a malformed address of a transport's scheme is refused with
    // the same text (the USB transport no longer lets a conversion error through).
    TcpLineManager tcp;
    PosixUartLineManager uart("", "/nonexistent-devices");
    LibUsbLineManager usb;
    ASSERT_TRUE(usb.init());
    for (const char* text : {"uart://COM007", "tlmx://localhost:1", "usb://6666:ffff:9"}) {
        SCOPED_TRACE(text);
        const std::string line = DeviceAddress::parse(text)->lineAddress();
        // rfind with position 0 tests for a prefix. The casts give the three branches one type, so
        // that the conditional yields a reference to the base class.
        LineTypeManager& transport = line.rfind("uart", 0) == 0   ? static_cast<LineTypeManager&>(uart)
                                     : line.rfind("tlmx", 0) == 0 ? static_cast<LineTypeManager&>(tcp)
                                                                  : static_cast<LineTypeManager&>(usb);
        // What the transports print while failing is swallowed. The capture must end before the
        // loop comes round, as GoogleTest allows one stdout capture at a time.
        testing::internal::CaptureStdout();
        const LineTypeManager::Creation created = transport.tryCreate(line);
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(created.line); // nothing is there to open
        EXPECT_FALSE(created.failure.empty());
        EXPECT_EQ(created.failure.find("Invalid address"), std::string::npos) << created.failure;
    }
    for (const char* text : {"uart://COM0", "uart://COM3x", "tlmx://host:abc", "tlmx://host", "usb://zz:yy:1",
                             "usb://6666:0001:99999999999"}) {
        SCOPED_TRACE(text);
        // Four characters tell the schemes apart here: uart, tlmx, and usb with its colon, which
        // falls to the last branch.
        const std::string scheme = std::string(text).substr(0, 4);
        LineTypeManager& transport = scheme == "uart"   ? static_cast<LineTypeManager&>(uart)
                                     : scheme == "tlmx" ? static_cast<LineTypeManager&>(tcp)
                                                        : static_cast<LineTypeManager&>(usb);
        // The raw text goes in, not a parsed address, so the transport's own check has to refuse
        // it.
        const LineTypeManager::Creation created = transport.tryCreate(text);
        EXPECT_FALSE(created.line);
        EXPECT_EQ(created.failure, DeviceAddress::invalidText(text));
    }
    // The TCP transport is asked about every scheme and keeps quiet about the others'.
    EXPECT_EQ(tcp.tryCreate("uart://COM3").failure, "");
}
