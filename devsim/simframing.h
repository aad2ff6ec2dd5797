#pragma once
// The simulated device's own frame codec. Deliberately separate from the tool's packet layer, so
// that a fault in one is not mirrored by the other.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace devsim {

struct SimPacket {
    uint8_t command = 0;
    std::vector<uint8_t> payload;
    bool headerOnly = false; // framed without payload and payload checksum

    static SimPacket withPayload(uint8_t command, std::vector<uint8_t> payload);
    static SimPacket header(uint8_t command);
};

// The command byte a device refuses a request of `requestCommand` with: its top bit flipped, and
// never 0, which a receiver does not deliver.
uint8_t refusalCommandFor(uint8_t requestCommand);

// 0x55, command, 16-bit little-endian length, header checksum, [payload, payload checksum].
std::vector<uint8_t> encodeFrame(const SimPacket& packet);

// Reassembles frames from any split of the byte stream; drops noise and damaged frames.
class FrameDecoder {
public:
    // Feeds one byte; returns true and fills `out` when a frame completes (command 0 included).
    bool feed(uint8_t byte, SimPacket& out);
    void reset();

private:
    int m_state = 0;
    uint8_t m_header[5] = {};
    size_t m_headerCount = 0;
    std::vector<uint8_t> m_body;
    size_t m_expected = 0;
};

} // namespace devsim
