#include "l2bl/standardl2bldriver.h"

#include "device/blockdeviceregistry.h"
#include "tolvekio/bytereader.h"
#include "tolvekio/bytewriter.h"
#include "tolvekio/exceptions.h"
#include "l2bl/l2blblockdevice.h"
#include "log/log.h"
#include "tolvekio/tlmx.h"

#include <algorithm>
#include <cstdio>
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

using Clock = std::chrono::steady_clock;

// A frame's start mark, command, length, header checksum and payload checksum.
constexpr size_t kFrameOverheadBytes = 6;
// What an answer is assumed to carry before it is seen: an acknowledgement, an information answer.
constexpr size_t kAckAnswerBytes = 0;
constexpr size_t kInfoAnswerBytes = 256;
// The shortest features answer: u32, then the u8 kind.
constexpr size_t kFeaturesAnswerMinBytes = 5;
// A UART byte: start bit, 8 data bits, two stop bits.
constexpr uint64_t kBitsPerUartByte = 11;
// A drain ends once the line stayed quiet this long.
constexpr uint32_t kDrainQuietMs = 50;
// The confirming read of a re-synchronisation asks for a count no other request asks for: a block
// less 1 to kConfirmCounts bytes, the count changing from one confirmation to the next.
constexpr uint32_t kConfirmCounts = 8;

std::string hexByte(uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x", value & 0xFF);
    return text;
}

// The speed list's rates, or nothing for an answer that is not one.
bool parseSpeedList(const std::vector<uint8_t>& payload, std::vector<uint32_t>& rates) {
    if (payload.size() < 2 || payload.size() != 2 + 4 * static_cast<size_t>(payload[1]))
        return false;
    tolvekio::ByteReader reader(payload, 1);
    reader.readU8();
    const uint8_t count = reader.readU8();
    rates.clear();
    for (uint8_t i = 0; i < count; ++i)
        rates.push_back(reader.readU32());
    return true;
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

uint32_t StandardL2blDriver::wireMs(size_t bytes) const {
    const uint32_t rate = m_tlmx->bitRate();
    if (rate == 0)
        return 0;
    return static_cast<uint32_t>((static_cast<uint64_t>(bytes) * kBitsPerUartByte * 1000 + rate - 1) / rate);
}

uint32_t StandardL2blDriver::shortWaitMs(Kind kind, size_t wireBytes) const {
    int32_t turnaround = m_turnaroundMs[static_cast<size_t>(kind)];
    if (turnaround < 0) // a kind not seen yet: the slowest of any kind
        turnaround = *std::max_element(m_turnaroundMs.begin(), m_turnaroundMs.end());
    const uint64_t wait =
        turnaround < 0 ? uint64_t(kFirstWaitMs) + wireMs(wireBytes)
                       : uint64_t(kWaitRoundTrips) * static_cast<uint64_t>(turnaround) + wireMs(wireBytes);
    return static_cast<uint32_t>(
        std::min<uint64_t>(std::max<uint64_t>(wait, kMinWaitMs), m_tlmx->receiveLimitMs()));
}

void StandardL2blDriver::observe(Kind kind, Clock::duration elapsed, size_t wireBytes) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    const int32_t turnaround = static_cast<int32_t>(std::max<int64_t>(0, ms - wireMs(wireBytes)));
    int32_t& slowest = m_turnaroundMs[static_cast<size_t>(kind)];
    slowest = std::max(slowest, turnaround);
}

uint32_t StandardL2blDriver::exchangeRepeatable(Kind kind, uint32_t medium, const std::string& name,
                                                uint8_t command, const std::vector<uint8_t>& payload,
                                                std::vector<uint8_t>& answer, size_t answerBytes,
                                                size_t minAnswerBytes) {
    if (m_retries == 0) {
        const uint32_t cmd = exchange(command, payload, answer);
        if (cmd == command)
            m_inStep = true;
        return cmd;
    }
    const size_t requestBytes = payload.size() + kFrameOverheadBytes;
    for (uint32_t attempt = 0;; ++attempt) {
        std::vector<uint8_t> sent = payload;
        m_tlmx->sendPacket(command, &sent);
        const auto start = Clock::now();
        // Each try waits twice as long as the one before: a device that is slow only now and then
        // still gets through, one that stopped answering is given up within seconds.
        const uint32_t waitMs = static_cast<uint32_t>(
            std::min<uint64_t>(uint64_t(shortWaitMs(kind, requestBytes + answerBytes + kFrameOverheadBytes))
                                   << std::min(attempt, 16u),
                               m_tlmx->receiveLimitMs()));
        answer.clear();
        bool damaged = false;
        bool timedOut = false;
        uint32_t cmd = 0;
        try {
            cmd = m_tlmx->receiveAnswer(&answer, waitMs, damaged);
        } catch (const tolvekio::TimeoutException&) {
            timedOut = true;
        }
        // Until one answer matched its request, another command is the rest of an earlier session.
        const bool fromEarlier = !m_inStep && (cmd != command || answer.size() < minAnswerBytes);
        if (cmd != 0 && !fromEarlier) {
            observe(kind, Clock::now() - start, requestBytes + answer.size() + kFrameOverheadBytes);
            m_inStep = m_inStep || cmd == command;
            if (attempt > 0) {
                const std::vector<uint8_t> kept = answer;
                resynchronise(kind, medium);
                answer = kept;
            }
            return cmd;
        }
        if (cmd == 0 && !damaged && !timedOut)
            return 0; // cancelled, or the line delivers nothing more
        const std::string why =
            timedOut  ? "no answer within " + std::to_string(waitMs) + " ms"
            : damaged ? std::string("the answer came damaged")
                      : "an answer to no request of this session (command " + hexByte(cmd) + ")";
        if (attempt >= m_retries) {
            if (cmd != 0)
                return cmd; // the device answers, only not as asked: its answer stands
            throw tolvekio::TimeoutException("no answer to " + name + " (" + std::to_string(attempt + 1) +
                                             " tries; the last: " + why + ")");
        }
        ++m_retryCount;
        logMessage(LOG_WARNING, "Retrying %s (try %u of %u): %s", name.c_str(), attempt + 2, m_retries + 1,
                   why.c_str());
        if (cmd != 0)
            drainUntilQuiet(); // the rest of what an earlier session left goes by first
    }
}

void StandardL2blDriver::drainUntilQuiet() {
    const auto until = Clock::now() + std::chrono::milliseconds(m_tlmx->receiveLimitMs());
    std::vector<uint8_t> ignored;
    while (Clock::now() < until) {
        bool damaged = false;
        try {
            if (m_tlmx->receiveAnswer(&ignored, kDrainQuietMs, damaged) == 0 && !damaged)
                break; // cancelled, or the line is done
        } catch (const tolvekio::TimeoutException&) {
            break; // quiet
        }
    }
    m_tlmx->discardInput();
}

void StandardL2blDriver::resynchronise(Kind retried, uint32_t medium) {
    // The device answers in order: once the answer to a request sent now has come, every answer to
    // what was sent before it has come or never will. That answer must be one nothing sent before
    // can be taken for: a read of an unusual count on the buffer's medium, for a buffer request;
    // the speed list for an information request; the features again for the speed list.
    const bool buffer = retried == Kind::BufferWrite || retried == Kind::BufferRead ||
                        retried == Kind::Store || retried == Kind::Load;
    std::shared_ptr<BlockDevice> device = buffer ? m_registry->findDevice(medium) : nullptr;
    const uint32_t blockSize = device ? device->blockSize() : 0;
    for (uint32_t attempt = 0;; ++attempt) {
        drainUntilQuiet();
        uint8_t command = kCmdInfo;
        std::vector<uint8_t> payload{kInfoFeatures};
        uint32_t count = 0;
        Kind kind = Kind::Features;
        if (blockSize >= 2 && blockSize <= 0xFFFF) {
            count = blockSize - 1 - m_resyncs % std::min(kConfirmCounts, blockSize - 1);
            tolvekio::ByteWriter writer(1);
            writer.writeU8(static_cast<uint8_t>(medium));
            writer.writeU8(kBufferRead);
            writer.writeU16(0);
            writer.writeU16(static_cast<uint16_t>(count));
            command = kCmdBuffer;
            payload = writer.bytes();
            kind = Kind::BufferRead;
        } else if (retried != Kind::SpeedList) {
            command = kCmdSpeed;
            payload = {kSpeedList};
            kind = Kind::SpeedList;
        }
        ++m_resyncs;
        auto confirms = [&](uint32_t cmd, const std::vector<uint8_t>& answer) {
            if (cmd != command)
                return false;
            if (kind == Kind::BufferRead)
                return answer.size() == count;
            if (kind == Kind::SpeedList) {
                std::vector<uint32_t> rates;
                return parseSpeedList(answer, rates);
            }
            return m_featuresAnswer.empty() ? answer.size() == 5 || answer.size() == 9
                                            : answer == m_featuresAnswer;
        };
        m_tlmx->sendPacket(command, &payload);
        const size_t wireBytes = payload.size() + count + 2 * kFrameOverheadBytes + kInfoAnswerBytes;
        const uint32_t waitMs = static_cast<uint32_t>(std::min<uint64_t>(
            uint64_t(shortWaitMs(kind, wireBytes)) << std::min(attempt, 16u), m_tlmx->receiveLimitMs()));
        const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
        std::string why = "no answer within " + std::to_string(waitMs) + " ms";
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                break;
            std::vector<uint8_t> answer;
            bool damaged = false;
            uint32_t cmd = 0;
            try {
                cmd = m_tlmx->receiveAnswer(&answer, static_cast<uint32_t>(left.count()), damaged);
            } catch (const tolvekio::TimeoutException&) {
                break;
            }
            if (damaged) {
                why = "the answer came damaged";
                break;
            }
            if (cmd == 0)
                throw tolvekio::TimeoutException("the line ended while re-synchronising with the device");
            if (confirms(cmd, answer)) {
                logMessage(LOG_DEBUG, "In step with the device again");
                return;
            }
            // An answer to a try before: it goes by.
        }
        if (attempt >= m_retries)
            throw tolvekio::TimeoutException(
                "lost step with the device: no answer to the confirming request (" + why + ")");
        ++m_retryCount;
        logMessage(LOG_WARNING, "Retrying the confirming request (try %u of %u): %s", attempt + 2,
                   m_retries + 1, why.c_str());
    }
}

bool StandardL2blDriver::initialize(const std::string& address) {
    m_address = address;
    m_failure.clear();
    try {
        if (!requestFeatures())
            return false;
        if (!requestMediaInfo())
            return false;
        return requestId(address);
    } catch (const tolvekio::TimeoutException& e) {
        logMessage(LOG_ERROR, "Timeout");
        const std::string what = e.what();
        m_failure =
            what.compare(0, 9, "no answer") == 0 || what.compare(0, 9, "lost step") == 0
                ? what
                : "no answer from the device within " + std::to_string(m_tlmx->receiveLimitMs()) + " ms";
        return false;
    }
}

bool StandardL2blDriver::requestFeatures() {
    logMessage(LOG_INFO, "L2blDriver: requesting features");
    std::vector<uint8_t> answer;
    const uint32_t cmd =
        exchangeRepeatable(Kind::Features, 0, "the features request", kCmdInfo, {kInfoFeatures}, answer,
                           kInfoAnswerBytes, kFeaturesAnswerMinBytes);
    if (cmd != kCmdInfo) {
        logMessage(LOG_WARNING, "L2blDriver: invalid features response command: %02x", cmd);
        m_failure = cmd == 0 ? std::string("the line ended before the device answered")
                             : "the device refused the features request (answer " + hexByte(cmd) + ")";
        return false;
    }
    dump(answer);
    m_featuresAnswer = answer;
    tolvekio::ByteReader reader(answer, 1);
    reader.readU32();
    const uint8_t kind = reader.readU8();
    const uint32_t features = kind == 1 ? reader.readU32() : 0;
    if ((features & kFeatureBootloader) == 0) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "the device does not offer the bootloader feature (kind %u, features %08x)",
                      static_cast<unsigned>(kind), features);
        m_failure = text;
        return false;
    }
    return true;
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

bool StandardL2blDriver::requestMediaInfo() {
    logMessage(LOG_INFO, "L2blDriver: requesting media info");
    std::vector<uint8_t> answer;
    const uint32_t listed = exchangeRepeatable(Kind::MediaList, 0, "the media list request", kCmdInfo,
                                               {kInfoMedia}, answer, kInfoAnswerBytes);
    if (listed != kCmdInfo) {
        m_failure = "the device refused the media list request (answer " + hexByte(listed) + ")";
        return false;
    }
    parseMediaList(answer); // a list that ends early keeps what was read

    const auto entries = m_registry->entries();
    logMessage(LOG_DEBUG, "Media: %d", static_cast<int>(entries.size()));
    for (const auto& [index, device] : entries) {
        // Each medium is asked for by its own number in the media list. Its place among the
        // registered media differs after an empty slot, and would fetch a neighbour's description.
        logMessage(LOG_DEBUG, "Requesting specific info for medium: %d", static_cast<int>(index));
        const uint32_t cmd = exchangeRepeatable(
            Kind::MediumInfo, 0, "the information request for medium " + std::to_string(index), kCmdInfo,
            {kInfoMedium, static_cast<uint8_t>(index)}, answer, kInfoAnswerBytes);
        if (cmd == kCmdInfo)
            device->setMediumInfo(answer);
        else
            logMessage(LOG_WARNING, "L2blDriver: information of medium %d refused: %02x",
                       static_cast<int>(index), cmd);
    }
    return true;
}

bool StandardL2blDriver::requestId(const std::string& address) {
    logMessage(LOG_INFO, "L2blDriver: requesting id");
    std::vector<uint8_t> answer;
    const uint32_t cmd = exchangeRepeatable(Kind::Identify, 0, "the identification request", kCmdInfo,
                                            {kInfoId}, answer, kInfoAnswerBytes);
    if (cmd != kCmdInfo) {
        logMessage(LOG_ERROR, "L2blDriver: Invalid response cmd: %02x", cmd);
        m_failure = "the device refused the identification request (answer " + hexByte(cmd) + ")";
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
    if ((version & kVersionFixupMask) == kVersionFixupValue && subtype == 0)
        subtype = 1;

    m_secure = systemType == kSystemTypeSecure;
    m_systemType = systemType;
    m_subtype = subtype;
    logMessage(LOG_INFO, "System type: %08x/%08x", systemType, subtype);
    return true;
}

bool StandardL2blDriver::negotiateSpeed() {
    logMessage(LOG_DEBUG, "Negotiate speed");
    std::vector<uint32_t> rates;
    try {
        std::vector<uint8_t> answer;
        if (exchangeRepeatable(Kind::SpeedList, 0, "the speed list request", kCmdSpeed, {kSpeedList}, answer,
                               kInfoAnswerBytes) != kCmdSpeed) {
            logMessage(LOG_DEBUG, "Unable to get speed list");
            return false;
        }
        dump(answer);
        tolvekio::ByteReader reader(answer, 1);
        reader.readU8();
        const uint8_t count = reader.readU8();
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

    // The device's last rate, or under a cap the last one within it.
    std::vector<uint32_t> allowed;
    for (uint32_t r : rates)
        if (m_maxSpeed == 0 || r <= m_maxSpeed)
            allowed.push_back(r);
    if (allowed.empty()) {
        logMessage(LOG_INFO, "No offered speed is within %u bit/s: the line keeps its speed", m_maxSpeed);
        return false;
    }
    const uint32_t rate = allowed.back();
    tolvekio::ByteWriter writer(1);
    writer.writeU8(kSpeedSet);
    writer.writeU32(rate);
    std::vector<uint8_t> answer;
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
    checkLine(rate, rates);
    return true;
}

void StandardL2blDriver::checkLine(uint32_t rate, const std::vector<uint32_t>& rates) {
    // Reads that change nothing, a block at a time where there is a medium, so that a cable that
    // cannot carry the new rate fails here, before the first write, and not in the middle of one.
    std::shared_ptr<BlockDevice> medium;
    uint32_t mediumIndex = 0;
    if (!m_secure) {
        for (const auto& [index, device] : m_registry->entries()) {
            if (device->blockSize() >= 1 && device->blockSize() <= 0xFFFF) {
                medium = device;
                mediumIndex = index;
                break;
            }
        }
    }
    try {
        for (int i = 0; i < kLineCheckReads; ++i) {
            if (medium) {
                readBuffer(mediumIndex, 0, medium->blockSize());
            } else {
                std::vector<uint8_t> answer;
                exchangeRepeatable(Kind::Identify, 0, "the identification request", kCmdInfo, {kInfoId},
                                   answer, kInfoAnswerBytes);
            }
        }
    } catch (const tolvekio::TimeoutException& e) {
        uint32_t lower = 0;
        for (uint32_t r : rates)
            if (r < rate && r > lower)
                lower = r;
        std::string text = "The line does not work at " + std::to_string(rate) + " bit/s: " + e.what();
        if (lower != 0)
            text += "; try --max-speed " + std::to_string(lower);
        logMessage(LOG_ERROR, "%s", text.c_str());
        throw tolvekio::IoLineError(text);
    }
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

std::vector<uint8_t> StandardL2blDriver::readBuffer(uint32_t mediumIndex, uint32_t offsetBytes,
                                                    uint32_t countBytes) {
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
    const uint32_t cmd = exchangeRepeatable(Kind::BufferRead, mediumIndex,
                                            "readBuffer(" + std::to_string(mediumIndex) + ", " +
                                                std::to_string(countBytes) + ")",
                                            kCmdBuffer, writer.bytes(), answer, countBytes);
    logMessage(LOG_DEBUG, "readBuffer(%d, %d, %d): %02x", static_cast<int>(mediumIndex),
               static_cast<int>(offsetBytes), static_cast<int>(countBytes), cmd);
    dump(answer);
    if (cmd != kCmdBuffer)
        return {};
    return answer;
}

bool StandardL2blDriver::writeBuffer(uint32_t mediumIndex, uint32_t offsetBytes,
                                     const std::vector<uint8_t>& bytes) {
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
    const uint32_t cmd = exchangeRepeatable(Kind::BufferWrite, mediumIndex,
                                            "writeBuffer(" + std::to_string(mediumIndex) + ", " +
                                                std::to_string(bytes.size()) + ")",
                                            kCmdBuffer, writer.bytes(), answer, kAckAnswerBytes);
    logMessage(LOG_DEBUG, "writeBuffer(%d, %d, %d): %02x", static_cast<int>(mediumIndex),
               static_cast<int>(offsetBytes), static_cast<int>(bytes.size()), cmd);
    dump(bytes);
    return cmd == kCmdBuffer;
}

bool StandardL2blDriver::storeBuffer(uint32_t mediumIndex, uint32_t blockNumber) {
    logMessage(LOG_DEBUG, "storeBuffer(%d, %d)", static_cast<int>(mediumIndex),
               static_cast<int>(blockNumber));
    tolvekio::ByteWriter writer(1);
    writer.writeU8(static_cast<uint8_t>(mediumIndex));
    writer.writeU8(kBufferStore);
    writer.writeU32(blockNumber);
    std::vector<uint8_t> answer;
    return exchangeRepeatable(Kind::Store, mediumIndex,
                              "storeBuffer(" + std::to_string(mediumIndex) + ", " +
                                  std::to_string(blockNumber) + ")",
                              kCmdBuffer, writer.bytes(), answer, kAckAnswerBytes) == kCmdBuffer;
}

bool StandardL2blDriver::loadBuffer(uint32_t mediumIndex, uint32_t blockNumber) {
    tolvekio::ByteWriter writer(1);
    writer.writeU8(static_cast<uint8_t>(mediumIndex));
    writer.writeU8(kBufferLoad);
    writer.writeU32(blockNumber);
    std::vector<uint8_t> answer;
    const uint32_t cmd = exchangeRepeatable(Kind::Load, mediumIndex,
                                            "loadBuffer(" + std::to_string(mediumIndex) + ", " +
                                                std::to_string(blockNumber) + ")",
                                            kCmdBuffer, writer.bytes(), answer, kAckAnswerBytes);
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
