/*
 * Builds and parses the simulator's serial frames: a start byte, a command, a 16-bit length and a
 * header checksum, then a payload with its own checksum. encodeFrame makes a whole frame at once.
 * FrameDecoder takes one byte at a time and moves from waiting for a start byte to the header and
 * then the body, keeping its place between calls.
 */
#include "devsim/simframing.h"

#include <stdexcept>

namespace devsim {

namespace {
constexpr uint8_t kStart = 0x55;

// The byte that brings the sum to 0 modulo 256: 55 01 02 00 adds up to 0x58 and gives 0xA8.
uint8_t negSum(const uint8_t* p, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += p[i];
    return static_cast<uint8_t>(-static_cast<int>(sum & 0xFF));
}
} // namespace

uint8_t refusalCommandFor(uint8_t command) {
    const uint8_t c = static_cast<uint8_t>(command ^ 0x80);
    // Command 0x80 would flip to 0, so it is answered with 0x7F.
    return c == 0 ? 0x7F : c;
}

SimPacket SimPacket::withPayload(uint8_t command, std::vector<uint8_t> payload) {
    SimPacket p;
    p.command = command;
    p.payload = std::move(payload);
    return p;
}

SimPacket SimPacket::header(uint8_t command) {
    SimPacket p;
    p.command = command;
    p.headerOnly = true;
    return p;
}

std::vector<uint8_t> encodeFrame(const SimPacket& packet) {
    if (packet.payload.size() > 0xFFFF)
        throw std::length_error("simulated device: answer payload over 65535 bytes");
    const size_t length = packet.headerOnly ? 0 : packet.payload.size();
    std::vector<uint8_t> frame{kStart, packet.command, static_cast<uint8_t>(length & 0xFF),
                               static_cast<uint8_t>(length >> 8)};
    frame.push_back(negSum(frame.data(), 4));
    // An empty payload that is not header-only still gets its checksum byte, 0, making six bytes
    // instead of five.
    if (!packet.headerOnly) {
        frame.insert(frame.end(), packet.payload.begin(), packet.payload.end());
        frame.push_back(negSum(packet.payload.data(), packet.payload.size()));
    }
    return frame;
}

void FrameDecoder::reset() {
    m_state = 0;
    m_headerCount = 0;
    m_body.clear();
}

bool FrameDecoder::feed(uint8_t byte, SimPacket& out) {
    if (m_state == 0) {
        if (byte == kStart) {
            m_header[0] = byte;
            m_headerCount = 1;
            m_state = 1;
        }
        return false;
    }
    if (m_state == 1) {
        m_header[m_headerCount++] = byte;
        if (m_headerCount < 5)
            return false;
        m_state = 0;
        // A bad header is dropped whole, and the search for a start byte resumes with the next
        // byte.
        if (negSum(m_header, 4) != m_header[4])
            return false;
        const size_t length = m_header[2] | (static_cast<size_t>(m_header[3]) << 8);
        if (length == 0) {
            out.command = m_header[1];
            out.payload.clear();
            out.headerOnly = true;
            return true;
        }
        // One more than the payload, for its checksum.
        m_expected = length + 1;
        m_body.clear();
        m_state = 2;
        return false;
    }
    // A start byte value in here is plain data, since the length alone ends the body.
    m_body.push_back(byte);
    if (m_body.size() < m_expected)
        return false;
    m_state = 0;
    if (negSum(m_body.data(), m_body.size() - 1) != m_body.back())
        return false;
    out.command = m_header[1];
    out.payload.assign(m_body.begin(), m_body.end() - 1);
    out.headerOnly = false;
    return true;
}

} // namespace devsim
