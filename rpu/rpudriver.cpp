/*
 * Turns device operations into request packets on the shared channel and checks the command of the
 * answer; file and flag requests share filesRequest() for that. requestId() has to come first,
 * because the system type it stores decides how reboot() resets the device and the version word
 * decides whether writeContents() pads its pieces. An upload runs from writeFile() through
 * prepareImage() and createFile() to one writeData() per piece. After reboot(), which reads no
 * answer, watchConnection() and openConnection() turn line errors into results for the caller to
 * weigh.
 */
#include "rpu/rpudriver.h"

#include "tolvekio/bytereader.h"
#include "tolvekio/bytewriter.h"
#include "tolvekio/exceptions.h"
#include "log/log.h"

#include <zlib.h>

#include <QByteArray>

#include <algorithm>
#include <chrono>

namespace {
constexpr uint32_t kLittleEndian = 1;
constexpr uint8_t kTrailerKind = 0;
constexpr uint32_t kPaddingBuildMask = 0x00000FFF;

// Adds zeros up to the next multiple of 512: 513 bytes become 1024, while 512 bytes and an empty
// vector stay as they are.
void padToBlock(std::vector<uint8_t>& bytes) {
    const size_t rest = bytes.size() % kRpuBlockSize;
    if (rest != 0)
        bytes.resize(bytes.size() + (kRpuBlockSize - rest), 0);
}
} // namespace

RpuDriver::RpuDriver(std::shared_ptr<tolvekio::Tlmx> tlmx) : m_tlmx(std::move(tlmx)) {}

RpuDriver::~RpuDriver() = default;

bool RpuDriver::initialize() {
    if (!requestId())
        return false;
    std::vector<uint8_t> payload{kRpuSubCommandOne};
    m_tlmx->sendPacket(kRpuCmdFiles, &payload);
    std::vector<uint8_t> answer;
    if (m_tlmx->receivePacket(&answer) != kRpuCmdFiles) {
        logMessage(LOG_WARNING, "Invalid response");
        return false;
    }
    return true;
}

bool RpuDriver::requestId() {
    logMessage(LOG_INFO, "RpuDriver: requesting id");
    std::vector<uint8_t> payload{kRpuIdentifyRequest};
    m_tlmx->sendPacket(kRpuCmdIdentify, &payload);
    std::vector<uint8_t> answer;
    const uint32_t command = m_tlmx->receivePacket(&answer);
    logMessage(LOG_INFO, "RpuDriver: got response: %02x", command);
    if (command != kRpuCmdIdentify) {
        logMessage(LOG_WARNING, "Invalid response");
        return false;
    }

    // All reads come before the first member is set, so a short answer that throws here leaves the
    // values of an earlier identification in place.
    tolvekio::ByteReader reader(answer, kLittleEndian);
    reader.readU32(); // not used by the tool
    const uint32_t systemType = reader.readU32();
    const uint32_t version = reader.readU32();
    uint32_t subtype = reader.readU16();

    // The mask drops the low 12 bits, which hold the build: 0x00CB101D matches the series and its
    // build 0x1D exceeds 0x1C, so padding is switched on; 0x00CB101C only gets the subtype.
    if ((version & kRpuVersionSeriesMask) == kRpuVersionSeries) {
        // Firmware of this series reports a stale subtype; the hardware is always subtype 1.
        subtype = 1;
        if ((version & kPaddingBuildMask) > kRpuPaddingAboveBuild) {
            logMessage(LOG_INFO, "Enabling vesko-u crutch");
            m_paddingMode = true;
        }
    }
    m_systemType = systemType;
    m_subtype = subtype;
    m_versionWord = version;
    return true;
}

SystemType RpuDriver::systemType() const {
    return SystemType(static_cast<int32_t>(m_systemType), static_cast<int32_t>(m_subtype));
}

// Only the answer's command is compared and its payload is dropped, so a refusal shows as a
// different command.
bool RpuDriver::filesRequest(std::vector<uint8_t> payload) {
    m_tlmx->sendPacket(kRpuCmdFiles, &payload);
    std::vector<uint8_t> answer;
    return m_tlmx->receivePacket(&answer) == kRpuCmdFiles;
}

bool RpuDriver::setFlags(uint8_t flags) {
    tolvekio::ByteWriter writer(kLittleEndian);
    writer.writeU8(RPU_SET_FLAGS);
    writer.writeU8(flags);
    try {
        if (!filesRequest(writer.bytes())) {
            logMessage(LOG_WARNING, "Invalid response for RPU_SET_FLAGS");
            return false;
        }
    } catch (const tolvekio::TimeoutException&) {
        return false; // a device busy committing may not answer; the caller decides what follows
    }
    return true;
}

bool RpuDriver::connectionOpen() {
    const bool open = m_tlmx->isOpen();
    if (!open)
        logMessage(LOG_WARNING, "RpuDriver: the connection is closed");
    return open;
}

bool RpuDriver::reboot() {
    tolvekio::ByteWriter writer(kLittleEndian);
    uint8_t command = kRpuCmdReboot;
    // Uses the type stored by requestId(): before an identification it is 0, and the ordinary
    // reboot command goes out.
    if (m_systemType != kRpuRebootWorkaroundSystemType) {
        writer.writeU8(kRpuRebootRequest);
    } else {
        logMessage(LOG_INFO, "Activated vesko-t reboot workaround");
        command = kRpuCmdMemoryWrite;
        writer.writeU8(0x02);
        writer.writeU16(4);
        writer.writeU32(kRpuResetRegister);
        writer.writeU32(kRpuResetValue);
    }
    std::vector<uint8_t> payload = writer.bytes();
    try {
        m_tlmx->sendPacket(command, &payload);
    } catch (const tolvekio::IoLineError& e) {
        logMessage(LOG_ERROR, "RpuDriver: reboot request not sent: %s", e.what());
        return false;
    }
    return true;
}

RpuDriver::LineEvent RpuDriver::watchConnection(bool probe, uint32_t waitMs, uint32_t* command,
                                                bool* probeSent) {
    *command = 0;
    *probeSent = false;
    if (!m_tlmx->isOpen())
        return LineEvent::Closed;
    try {
        if (probe) {
            std::vector<uint8_t> payload{kRpuIdentifyRequest};
            // The flag is set only once the send has returned, so a line error while sending gives
            // Closed with *probeSent still false. RestartCheck relies on this to tell a close
            // before the probe from one after it.
            m_tlmx->sendPacket(kRpuCmdIdentify, &payload);
            *probeSent = true;
        }
        std::vector<uint8_t> answer;
        *command = m_tlmx->receivePacketWithin(&answer, waitMs);
    } catch (const tolvekio::TimeoutException&) {
        return LineEvent::Silent;
    } catch (const tolvekio::IoLineError&) {
        return LineEvent::Closed;
    }
    // Command 0 is what a cancelled channel gives, so a cancel also reads as Closed; a caller that
    // can be stopped has to check for that before it believes the result.
    return *command != 0 ? LineEvent::Packet : LineEvent::Closed;
}

RpuDriver::ConnectResult RpuDriver::openConnection() {
    const auto start = std::chrono::steady_clock::now();
    bool opened = false;
    try {
        opened = m_tlmx->reopen();
    } catch (const tolvekio::IoLineError&) {
        opened = false;
    }
    if (opened)
        return ConnectResult::Opened;
    // Only the time taken separates the two: a failure after 20 ms is Refused, one after 1000 ms
    // or more is NoAnswer. A thrown line error and a false from reopen() are timed alike.
    const auto took = std::chrono::steady_clock::now() - start;
    return took < std::chrono::milliseconds(kRpuRefusedWithinMs) ? ConnectResult::Refused
                                                                 : ConnectResult::NoAnswer;
}

bool RpuDriver::reconnect() {
    return m_tlmx->reopen();
}

std::vector<uint8_t> RpuDriver::nameField(const QString& name) {
    const QByteArray utf8 = name.toUtf8();
    std::vector<uint8_t> field(kRpuNameBytes, 0);
    // The cut counts bytes, not characters, so it can fall inside a multi-byte one. A name of 16
    // bytes or more fills the field and leaves no terminating zero.
    const size_t n = std::min(kRpuNameBytes, static_cast<size_t>(utf8.size()));
    std::copy(utf8.constBegin(), utf8.constBegin() + static_cast<std::ptrdiff_t>(n), field.begin());
    return field;
}

bool RpuDriver::createFile(uint8_t medium, uint8_t kind, const QString& name, uint32_t crc, uint32_t size) {
    tolvekio::ByteWriter writer(kLittleEndian);
    writer.writeU8(RPU_CREATE_FILE);
    writer.writeU8(medium);
    writer.writeU8(kind);
    writer.writeU8(0);
    writer.writeU32(size);
    writer.writeU32(crc);
    writer.writeBytes(nameField(name));
    if (!filesRequest(writer.bytes())) {
        logMessage(LOG_WARNING, "Invalid response for RPU_CREATE_FILE");
        return false;
    }
    return true;
}

bool RpuDriver::writeData(uint32_t offset, const std::vector<uint8_t>& bytes) {
    logMessage(LOG_DEBUG, "Write segment: %d", static_cast<int>(offset));
    logHexDump(LOG_DEBUG, bytes.data(), static_cast<int32_t>(bytes.size()));
    tolvekio::ByteWriter writer(kLittleEndian);
    writer.writeU8(RPU_WRITE_DATA);
    writer.writeU8(0);
    writer.writeU16(0);
    writer.writeU32(offset);
    writer.writeU32(static_cast<uint32_t>(bytes.size()));
    writer.writeBytes(bytes);
    if (!filesRequest(writer.bytes())) {
        logMessage(LOG_WARNING, "Invalid response for RPU_WRITE_DATA");
        return false;
    }
    return true;
}

bool RpuDriver::writeContents(const std::vector<uint8_t>& image) {
    uint32_t offset = 0;
    for (size_t position = 0; position < image.size(); position += kRpuBlockSize) {
        const size_t end = std::min(image.size(), position + kRpuBlockSize);
        std::vector<uint8_t> piece(image.begin() + static_cast<std::ptrdiff_t>(position),
                                   image.begin() + static_cast<std::ptrdiff_t>(end));
        // The padding travels as part of the piece, so `offset` grows by 528 while `position`
        // grows by 512: with a 1024-byte image the second piece starts at image byte 512 and is
        // sent for offset 528. A shorter last piece gets no padding; an image from prepareImage()
        // has none.
        if (m_paddingMode && piece.size() == kRpuBlockSize)
            piece.resize(kRpuBlockSize + kRpuPiecePadding, 0);
        // A refused piece leaves a hole in the file: sending the rest would only hide that.
        if (!writeData(offset, piece))
            return false;
        offset += static_cast<uint32_t>(piece.size());
    }
    return true;
}

uint32_t RpuDriver::crc32(const std::vector<uint8_t>& bytes) {
    // Called with a null buffer, zlib returns its starting value 0, which is also the result for
    // empty input.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    // zlib takes 32-bit lengths; feed in slices so any image size is covered.
    const size_t kSlice = 1u << 30;
    for (size_t at = 0; at < bytes.size(); at += kSlice) {
        const size_t n = std::min(kSlice, bytes.size() - at);
        crc = ::crc32(crc, bytes.data() + at, static_cast<uInt>(n));
    }
    return static_cast<uint32_t>(crc);
}

std::vector<uint8_t> RpuDriver::prepareImage(uint8_t kind, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> image = bytes;
    padToBlock(image);
    // For kind 0, 1000 bytes are padded to 1024, the 20-byte trailer makes 1044 and the second
    // padding 1536. The length and CRC in the trailer cover the first 1024 bytes only.
    if (kind == kTrailerKind) {
        tolvekio::ByteWriter trailer(kLittleEndian);
        trailer.writeU32(0);
        trailer.writeU32(static_cast<uint32_t>(image.size()));
        trailer.writeU32(0);
        trailer.writeU32(crc32(image));
        trailer.writeU32(0);
        const std::vector<uint8_t> t = trailer.bytes();
        image.insert(image.end(), t.begin(), t.end());
        padToBlock(image);
    }
    return image;
}

bool RpuDriver::writeFile(uint8_t medium, uint8_t kind, const QString& name,
                          const std::vector<uint8_t>& bytes) {
    // Size and CRC are announced for the prepared image, trailer and block padding included, not
    // for the caller's bytes.
    const std::vector<uint8_t> image = prepareImage(kind, bytes);
    if (!createFile(medium, kind, name, crc32(image), static_cast<uint32_t>(image.size())))
        return false;
    return writeContents(image);
}
