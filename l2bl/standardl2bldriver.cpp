/*
 * Turns each driver operation into one request packet over the shared packet layer and judges the
 * single answer: a command byte equal to the request's means accepted. Setting up a connection
 * checks the features, registers a block device for each usable medium, fetches its description
 * and stores the identity that later getters return. The block devices then call back into the
 * buffer operations, where a load must precede a read and a write must precede a store. Speed
 * negotiation moves the line only after the device has agreed. Secure upload runs as start,
 * blocks, end, and its order is left to the caller.
 */
#include "l2bl/standardl2bldriver.h"

#include "device/blockdeviceregistry.h"
#include "tolvekio/bytereader.h"
#include "tolvekio/bytewriter.h"
#include "tolvekio/exceptions.h"
#include "l2bl/l2blblockdevice.h"
#include "log/log.h"
#include "tolvekio/tlmx.h"

#include <exception>

namespace {

// These bytes serve both directions: each is sent as the packet's command and then expected back
// in the answer. Another value is handled as a refusal.
constexpr uint8_t kCmdInfo = 0x3F;
constexpr uint8_t kCmdSpeed = 0x3C;
constexpr uint8_t kCmdBuffer = 0x03;
constexpr uint8_t kCmdSecure = 0x21;

constexpr uint8_t kInfoFeatures = 0x01;
constexpr uint8_t kInfoMedia = 0x02;
constexpr uint8_t kInfoMedium = 0x03;
constexpr uint8_t kInfoId = 0x04;

constexpr uint8_t kSpeedList = 0x01;
constexpr uint8_t kSpeedSet = 0x02;

// Buffer packets differ from the other groups: the medium number is the first payload byte and the
// sub-command the second. Info, speed and secure packets begin with the sub-command.
constexpr uint8_t kBufferWrite = 0x01;
constexpr uint8_t kBufferRead = 0x02;
constexpr uint8_t kBufferStore = 0x03;
constexpr uint8_t kBufferLoad = 0x04;
constexpr uint8_t kBufferErase = 0x05;

constexpr uint8_t kSecureStart = 0x02;
constexpr uint8_t kSecureBlock = 0x03;
constexpr uint8_t kSecureEnd = 0x04;

constexpr uint32_t kFeatureBootloader = 0x40;
constexpr uint32_t kSystemTypeUsbOld = 202;
constexpr uint32_t kSystemTypeUsbNew = 203;
constexpr uint32_t kVersionFixupMask = 0xFFFFF000;
constexpr uint32_t kVersionFixupValue = 0x00CB1000;
constexpr uint32_t kSystemTypeSecure = 0xA0;

// One packet carries at most this many payload bytes.
constexpr size_t kMaxPayloadBytes = 65535;
// writeBuffer's header before the bytes: medium, sub-command, u16 offset, u16 length.
constexpr size_t kWriteBufferHeaderBytes = 6;
// The medium index travels as one byte, so higher indexes cannot be addressed.
constexpr uint32_t kMaxMediumIndex = 255;
// secureStartFile: sub-command, file number, 14 zero bytes, then key, iv, hash.
constexpr size_t kSecureStartHeaderBytes = 16;

void dump(const std::vector<uint8_t>& bytes) {
    logHexDump(LOG_DEBUG, bytes.data(), static_cast<int32_t>(bytes.size()));
}

} // namespace

// Sends nothing. The registry is created here, so callers get a valid, empty one before initialize
// and the same object afterwards.
StandardL2blDriver::StandardL2blDriver(std::shared_ptr<tolvekio::Tlmx> tlmx)
    : m_tlmx(std::move(tlmx)), m_registry(std::make_shared<BlockDeviceRegistry>()) {}

// Common round trip for all operations except secureStartFile. The payload is taken by value
// because sendPacket wants a pointer to a modifiable vector, so the caller's bytes stay as they
// were. The result is the answer's command byte, which the caller must compare with its request;
// exceptions pass through.
uint32_t StandardL2blDriver::exchange(uint8_t command, std::vector<uint8_t> payload,
                                      std::vector<uint8_t>& answer) {
    m_tlmx->sendPacket(command, &payload);
    // requestMediaInfo reuses one vector for several exchanges, so bytes of the previous answer
    // must not remain in it.
    answer.clear();
    return m_tlmx->receivePacket(&answer);
}

// The steps stop at the first one that fails. Media registered by then stay in the registry even
// when the result is false, for example when the identification is refused, so callers must go by
// the result and not by the registry's contents.
bool StandardL2blDriver::initialize(const std::string& address) {
    // Kept for negotiateSpeed, which names the line in its error text.
    m_address = address;
    try {
        if (!requestFeatures())
            return false;
        if (!requestMediaInfo())
            return false;
        return requestId(address);
    } catch (const tolvekio::TimeoutException&) {
        logMessage(LOG_ERROR, "Timeout");
        return false;
    }
}

// Passes only when the byte after the first word is 1 and the feature word has bit 0x40 set: 0x41
// & 0x40 gives 0x40 and passes, 0x3F & 0x40 gives 0 and ends initialize with false.
bool StandardL2blDriver::requestFeatures() {
    logMessage(LOG_INFO, "L2blDriver: requesting features");
    std::vector<uint8_t> answer;
    const uint32_t cmd = exchange(kCmdInfo, {kInfoFeatures}, answer);
    if (cmd != kCmdInfo) {
        logMessage(LOG_WARNING, "L2blDriver: invalid features response command: %02x", cmd);
        return false;
    }
    dump(answer);
    tolvekio::ByteReader reader(answer, 1);
    reader.readU32();
    if (reader.readU8() != 1)
        return false;
    return (reader.readU32() & kFeatureBootloader) != 0;
}

// Reads two words, the second being the count, then four words (16 bytes) for each medium. A list
// of three media therefore takes 8 + 3 * 16 = 56 bytes. False means the payload ended early; media
// read before that point are already registered.
bool StandardL2blDriver::parseMediaList(const std::vector<uint8_t>& payload) {
    tolvekio::ByteReader reader(payload, 1);
    try {
        reader.readU32();
        // The count is not compared with the payload's length. One that is too large runs the
        // reader off the end, and the exception stops the loop; one above 0x7FFFFFFF turns
        // negative and registers nothing.
        const int32_t count = static_cast<int32_t>(reader.readU32());
        for (int32_t i = 0; i < count; ++i) {
            const uint32_t type = reader.readU32();
            const uint32_t blockSize = reader.readU32();
            const uint32_t blocks = reader.readU32();
            // Unused, but it must be consumed, or the next medium's fields would be read one word
            // too early.
            reader.readU32();
            // An empty slot is skipped but still counted: with types {A, 0, B} the registry gets
            // indexes 0 and 2, the numbers the device itself uses in commands.
            if (type == 0)
                continue;
            const uint32_t index = static_cast<uint32_t>(i);
            if (index > kMaxMediumIndex) {
                // Commands name the medium in one byte: a higher index would reach another medium.
                logMessage(LOG_WARNING, "Medium %u not addressable, ignored", index);
                continue;
            }
            logMessage(LOG_INFO, "Medium found: type = %08x; blocksize = %08x; blocks = %08x;", type,
                       blockSize, blocks);
            m_registry->addDevice(index,
                                  std::make_shared<L2blBlockDevice>(*this, index, blockSize, blocks, type));
        }
    } catch (const tolvekio::StreamEndException&) {
        return false;
    }
    return true;
}

// Only a refused list gives false. A refused description costs a warning and leaves that medium's
// information empty, while a time-out on any medium leaves through initialize and fails the whole
// connection.
bool StandardL2blDriver::requestMediaInfo() {
    logMessage(LOG_INFO, "L2blDriver: requesting media info");
    std::vector<uint8_t> answer;
    if (exchange(kCmdInfo, {kInfoMedia}, answer) != kCmdInfo)
        return false;
    parseMediaList(answer); // a list that ends early keeps what was read

    const auto entries = m_registry->entries();
    logMessage(LOG_DEBUG, "Media: %d", static_cast<int>(entries.size()));
    for (const auto& [index, device] : entries) {
        // Each medium is asked for by its own number in the media list. Its place among the
        // registered media differs after an empty slot, and would fetch a neighbour's description.
        logMessage(LOG_DEBUG, "Requesting specific info for medium: %d", static_cast<int>(index));
        // The cast loses nothing, since parseMediaList registers no index above 255.
        const uint32_t cmd = exchange(kCmdInfo, {kInfoMedium, static_cast<uint8_t>(index)}, answer);
        if (cmd == kCmdInfo)
            device->setMediumInfo(answer);
        else
            logMessage(LOG_WARNING, "L2blDriver: information of medium %d refused: %02x",
                       static_cast<int>(index), cmd);
    }
    return true;
}

// Reads the type, version and subtype, corrects two special cases, then stores the identity. The
// members are assigned after the last read, so an answer that is too short throws and leaves the
// earlier identity in place.
bool StandardL2blDriver::requestId(const std::string& address) {
    logMessage(LOG_INFO, "L2blDriver: requesting id");
    std::vector<uint8_t> answer;
    const uint32_t cmd = exchange(kCmdInfo, {kInfoId}, answer);
    if (cmd != kCmdInfo) {
        logMessage(LOG_ERROR, "L2blDriver: Invalid response cmd: %02x", cmd);
        return false;
    }
    tolvekio::ByteReader reader(answer, 1);
    reader.readU32();
    uint32_t systemType = reader.readU32();
    const uint32_t version = reader.readU32();
    uint32_t subtype = reader.readU16();

    if (systemType == kSystemTypeUsbOld && address.compare(0, 6, "usb://") == 0) {
        logMessage(LOG_WARNING, "System type fixup (202 -> 203)");
        systemType = kSystemTypeUsbNew;
    }
    // The mask drops the low 12 bits, so versions 0x00CB1000 to 0x00CB1FFF match: 0x00CB1234 gives
    // 0x00CB1000, 0x00CB2000 does not. A subtype the device did report is kept.
    if ((version & kVersionFixupMask) == kVersionFixupValue && subtype == 0)
        subtype = 1;

    m_secure = systemType == kSystemTypeSecure;
    m_systemType = systemType;
    m_subtype = subtype;
    logMessage(LOG_INFO, "System type: %08x/%08x", systemType, subtype);
    return true;
}

// Two exchanges at the current rate, one for the list and one to announce the choice, then the
// switch. Each false result comes before setSpeed, so the line is still at its old rate and the
// caller can go on with it.
bool StandardL2blDriver::negotiateSpeed() {
    logMessage(LOG_DEBUG, "Negotiate speed");
    std::vector<uint32_t> rates;
    try {
        std::vector<uint8_t> answer;
        if (exchange(kCmdSpeed, {kSpeedList}, answer) != kCmdSpeed) {
            logMessage(LOG_DEBUG, "Unable to get speed list");
            return false;
        }
        dump(answer);
        tolvekio::ByteReader reader(answer, 1);
        reader.readU8();
        const uint8_t count = reader.readU8();
        // A count of 3 followed by two rates throws on the third read. The handlers below then
        // return, so a partly filled list is never used.
        for (uint8_t i = 0; i < count; ++i)
            rates.push_back(reader.readU32());
    } catch (const tolvekio::TimeoutException&) {
        logMessage(LOG_ERROR, "Timeout while negotiating speed");
        return false;
    } catch (const tolvekio::IoLineError&) {
        // A line that failed carries nothing more: going on would only fail later, further from the cause.
        logMessage(LOG_DEBUG, "Unhandled");
        throw;
    } catch (const std::exception&) {
        // A short list: the line keeps its speed.
        logMessage(LOG_DEBUG, "Unhandled");
        return false;
    }
    if (rates.empty()) {
        logMessage(LOG_DEBUG, "Unable to get speed list");
        return false;
    }

    // The last entry is taken by position, not by size: from {9600, 115200, 57600} this picks
    // 57600.
    const uint32_t rate = rates.back();
    tolvekio::ByteWriter writer(1);
    writer.writeU8(kSpeedSet);
    writer.writeU32(rate);
    std::vector<uint8_t> answer;
    // Outside the try block above, so a time-out here reaches the caller: without an answer it is
    // unknown which rate the device is using.
    if (exchange(kCmdSpeed, writer.bytes(), answer) != kCmdSpeed) {
        logMessage(LOG_DEBUG, "Unable to set speed: %d", static_cast<int>(rate));
        return false;
    }
    logMessage(LOG_DEBUG, "Switching to speed: %d", static_cast<int>(rate));
    if (!m_tlmx->setSpeed(rate)) {
        // The device runs at the new rate from now on: a line left at the old one would only meet
        // silence until the answer limit, so the connection ends here.
        const std::string line = m_address.empty() ? std::string("the line") : m_address;
        const std::string text = "Unable to switch " + line + " to " + std::to_string(rate) +
                                 " bit/s, the rate the device has switched to";
        logMessage(LOG_ERROR, "%s", text.c_str());
        throw tolvekio::IoLineError(text);
    }
    return true;
}

std::shared_ptr<BlockDeviceRegistry> StandardL2blDriver::blockDeviceRegistry() {
    return m_registry;
}

SystemType StandardL2blDriver::systemType() {
    return SystemType(static_cast<int32_t>(m_systemType), static_cast<int32_t>(m_subtype));
}

bool StandardL2blDriver::isSecureBootloader() {
    return m_secure;
}

// Returns what the buffer holds now, so loadBuffer must have succeeded for the wanted block first.
// The answer's length is not compared with the count; a caller that needs a full block has to
// check it.
std::vector<uint8_t> StandardL2blDriver::readBuffer(uint32_t mediumIndex, uint32_t offsetBytes,
                                                    uint32_t countBytes) {
    // Without this test the cast below would turn 65536 into a request for 0 bytes.
    if (countBytes > 0xFFFF) {
        // The count field has 16 bits: a larger block cannot be read through the buffer.
        logMessage(LOG_WARNING, "readBuffer(%d, %d, %d): count too large", static_cast<int>(mediumIndex),
                   static_cast<int>(offsetBytes), static_cast<int>(countBytes));
        return {};
    }
    tolvekio::ByteWriter writer(1);
    writer.writeU8(static_cast<uint8_t>(mediumIndex));
    writer.writeU8(kBufferRead);
    writer.writeU16(0);
    writer.writeU16(static_cast<uint16_t>(countBytes));
    std::vector<uint8_t> answer;
    const uint32_t cmd = exchange(kCmdBuffer, writer.bytes(), answer);
    logMessage(LOG_DEBUG, "readBuffer(%d, %d, %d): %02x", static_cast<int>(mediumIndex),
               static_cast<int>(offsetBytes), static_cast<int>(countBytes), cmd);
    dump(answer);
    if (cmd != kCmdBuffer)
        return {};
    return answer;
}

// Fills the device's buffer only; nothing reaches the medium until storeBuffer is called.
bool StandardL2blDriver::writeBuffer(uint32_t mediumIndex, uint32_t offsetBytes,
                                     const std::vector<uint8_t>& bytes) {
    // The limit is 65535 - 6 = 65529 bytes. It also keeps the length within the 16-bit field
    // written below.
    if (bytes.size() > kMaxPayloadBytes - kWriteBufferHeaderBytes) {
        logMessage(LOG_WARNING, "writeBuffer(%d, %d, %d): too long for one packet",
                   static_cast<int>(mediumIndex), static_cast<int>(offsetBytes),
                   static_cast<int>(bytes.size()));
        return false;
    }
    tolvekio::ByteWriter writer(1);
    writer.writeU8(static_cast<uint8_t>(mediumIndex));
    writer.writeU8(kBufferWrite);
    writer.writeU16(0);
    writer.writeU16(static_cast<uint16_t>(bytes.size()));
    writer.writeBytes(bytes);
    std::vector<uint8_t> answer;
    const uint32_t cmd = exchange(kCmdBuffer, writer.bytes(), answer);
    logMessage(LOG_DEBUG, "writeBuffer(%d, %d, %d): %02x", static_cast<int>(mediumIndex),
               static_cast<int>(offsetBytes), static_cast<int>(bytes.size()), cmd);
    dump(bytes);
    return cmd == kCmdBuffer;
}

// Stores whatever the buffer holds at that moment, so it should follow only a writeBuffer that
// returned true. The block number is passed on without being checked against the medium's size.
bool StandardL2blDriver::storeBuffer(uint32_t mediumIndex, uint32_t blockNumber) {
    logMessage(LOG_DEBUG, "storeBuffer(%d, %d)", static_cast<int>(mediumIndex),
               static_cast<int>(blockNumber));
    tolvekio::ByteWriter writer(1);
    writer.writeU8(static_cast<uint8_t>(mediumIndex));
    writer.writeU8(kBufferStore);
    writer.writeU32(blockNumber);
    std::vector<uint8_t> answer;
    return exchange(kCmdBuffer, writer.bytes(), answer) == kCmdBuffer;
}

// Replaces the buffer's contents, so a load between writeBuffer and storeBuffer would lose the
// written bytes.
bool StandardL2blDriver::loadBuffer(uint32_t mediumIndex, uint32_t blockNumber) {
    tolvekio::ByteWriter writer(1);
    writer.writeU8(static_cast<uint8_t>(mediumIndex));
    writer.writeU8(kBufferLoad);
    writer.writeU32(blockNumber);
    std::vector<uint8_t> answer;
    const uint32_t cmd = exchange(kCmdBuffer, writer.bytes(), answer);
    logMessage(LOG_DEBUG, "loadBuffer(%d, %d): %02x", static_cast<int>(mediumIndex),
               static_cast<int>(blockNumber), cmd);
    return cmd == kCmdBuffer;
}

bool StandardL2blDriver::eraseMedium(uint32_t mediumIndex) {
    std::vector<uint8_t> answer;
    const uint32_t cmd = exchange(kCmdBuffer, {static_cast<uint8_t>(mediumIndex), kBufferErase}, answer);
    logMessage(LOG_DEBUG, "eraseMedium(%d): %02x", static_cast<int>(mediumIndex), cmd);
    return cmd == kCmdBuffer;
}

// Sends and receives separately instead of using exchange, so that the request is logged before
// the wait for the answer. Unlike the other two secure steps, a time-out here is not turned into
// false but passes to the caller.
bool StandardL2blDriver::secureStartFile(uint32_t fileNumber, const std::vector<uint8_t>& hash,
                                         const std::vector<uint8_t>& fileKey,
                                         const std::vector<uint8_t>& iv) {
    tolvekio::ByteWriter writer(1);
    writer.writeU8(kSecureStart);
    writer.writeU8(static_cast<uint8_t>(fileNumber));
    // With the two bytes above, these make up the 16 of kSecureStartHeaderBytes. The two must
    // change together, or the masking below would start at the wrong place and let key bytes into
    // the log.
    for (int i = 0; i < 14; ++i)
        writer.writeU8(0);
    writer.writeBytes(fileKey);
    writer.writeBytes(iv);
    writer.writeBytes(hash);
    std::vector<uint8_t> payload = writer.bytes();
    m_tlmx->sendPacket(kCmdSecure, &payload);

    // The key and the initialisation vector are secrets: the dump shows them as zeros.
    std::vector<uint8_t> masked = writer.bytes();
    // Relies on key and vector standing next to each other right after the header. With 16 bytes
    // each, positions 16 to 47 are zeroed and the hash stays readable from 48 on.
    std::fill(masked.begin() + kSecureStartHeaderBytes,
              masked.begin() +
                  static_cast<std::ptrdiff_t>(kSecureStartHeaderBytes + fileKey.size() + iv.size()),
              0);
    logMessage(LOG_DEBUG, "secureStartFile: key (%d bytes) and iv (%d bytes) masked",
               static_cast<int>(fileKey.size()), static_cast<int>(iv.size()));
    dump(masked);

    std::vector<uint8_t> answer;
    const uint32_t cmd = m_tlmx->receivePacket(&answer);
    logMessage(LOG_DEBUG, "secureStartFile(%d): %02x", static_cast<int>(static_cast<uint8_t>(fileNumber)),
               cmd);
    return cmd == kCmdSecure;
}

// Reduces a secure exchange to yes or no for secureUploadBlock and secureEndFile, with the step's
// name in the log. Only time-outs are caught; line errors pass through.
bool StandardL2blDriver::secureVerdict(const char* step, std::vector<uint8_t> payload) {
    std::vector<uint8_t> answer;
    uint32_t cmd = 0;
    try {
        cmd = exchange(kCmdSecure, std::move(payload), answer);
    } catch (const tolvekio::TimeoutException&) {
        // The device stores nothing it did not confirm; the caller names the file and block.
        logMessage(LOG_ERROR, "%s: no answer from the device", step);
        return false;
    }
    logMessage(LOG_DEBUG, "%s: %02x", step, cmd);
    if (cmd == kCmdSecure)
        return true;
    // Command 0 is treated like a time-out. The test for an empty answer must come before the last
    // branch, which reads the first byte as the reason.
    if (cmd == 0)
        logMessage(LOG_ERROR, "%s: no answer from the device", step);
    else if (answer.empty())
        logMessage(LOG_ERROR, "%s: refused (answer %02x)", step, cmd);
    else
        logMessage(LOG_ERROR, "%s: refused (answer %02x, reason %d)", step, cmd, static_cast<int>(answer[0]));
    return false;
}

// The driver does not track whether a file is open: the caller must have had true from
// secureStartFile and must send the blocks in order. The sub-command takes one byte of the packet,
// which leaves at most 65534 for the block.
bool StandardL2blDriver::secureUploadBlock(const std::vector<uint8_t>& block) {
    tolvekio::ByteWriter writer(1);
    writer.writeU8(kSecureBlock);
    writer.writeBytes(block);
    return secureVerdict("secureUploadBlock", writer.bytes());
}

// Carries no file number or length, so it applies to whichever file the device has open.
bool StandardL2blDriver::secureEndFile() {
    return secureVerdict("secureEndFile", {kSecureEnd});
}
