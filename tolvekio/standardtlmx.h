#pragma once
// Tlmx over one IoLine, which it owns. Frame: 0x55, command, length (16-bit LE), header
// checksum, then payload and payload checksum when a payload is sent.

#include "tolvekio/ioline.h"
#include "tolvekio/timeout.h"
#include "tolvekio/tlmx.h"

#include <atomic>
#include <memory>

namespace tolvekio {

constexpr uint8_t kTlmxStartMark = 0x55;
constexpr uint32_t kTlmxHeaderSize = 5;
constexpr uint32_t kTlmxMaxPayload = 65535;
constexpr uint32_t kTlmxReceiveLimitMs = 50000;
constexpr uint32_t kTlmxEmptyReadPauseMs = 50;
constexpr int32_t kTlmxMinReadSize = 1024;

class StandardTlmx : public Tlmx {
public:
    explicit StandardTlmx(std::unique_ptr<IoLine> line);
    ~StandardTlmx() override;

    int32_t bytesAvailable() override;
    uint32_t receivePacket(std::vector<uint8_t>* payload) override;
    void sendPacket(uint8_t command, std::vector<uint8_t>* payload) override;
    void setReadSize(int32_t bytes) override;
    void setPayloadAlignment(int32_t bytes) override;
    void cancel() override;
    bool reopen() override;
    bool setSpeed(uint32_t bitsPerSecond) override;
    void setTimeout(uint32_t timeoutMs) override;
    bool isOpen() override;
    uint32_t receivePacketWithin(std::vector<uint8_t>* payload, uint32_t limitMs) override;
    uint64_t droppedFrames() const override { return m_droppedFrames; }
    uint32_t receiveAnswer(std::vector<uint8_t>* payload, uint32_t limitMs, bool& damaged) override;
    void discardInput() override;
    uint32_t bitRate() override { return m_line->bitRate(); }
    uint32_t receiveLimitMs() const override { return m_receiveLimitMs; }

    int32_t readSize() const { return m_readSize; }
    int32_t payloadAlignment() const { return m_payloadAlignment; }

    // The receive limit, the pause after an empty read and the clock are parameters so tests
    // and tuning can change them; the defaults are 50 s, 50 ms and CLOCK_MONOTONIC. The pause
    // follows only the empty reads of a line that does not wait for input itself.
    void setReceiveLimitMs(uint32_t ms) { m_receiveLimitMs = ms; }
    void setEmptyReadPauseMs(uint32_t ms) { m_emptyReadPauseMs = ms; }
    void setClock(MsClock clock) { m_clock = std::move(clock); }

    // Builds one frame without sending it (for the simulated device and tests).
    static std::vector<uint8_t> frame(uint8_t command, const std::vector<uint8_t>* payload);

private:
    // Feeds one byte to the frame parser; returns the command when a packet completes, else 0.
    // A frame dropped for its checksum counts in m_droppedFrames.
    uint32_t parseByte(uint8_t b, std::vector<uint8_t>* payload);
    // The receive loop: a packet's command, or 0 when cancelled, when the line is done, or (with
    // `endAtDamage`) when a damaged frame was dropped, which sets *damaged.
    uint32_t receive(std::vector<uint8_t>* payload, uint32_t limitMs, bool endAtDamage, bool* damaged);

    // Where the frame parser is: waiting for the start mark, inside the header, inside the payload.
    enum class ParserState { AwaitStart, InHeader, InPayload };
    ParserState m_state = ParserState::AwaitStart;
    std::vector<uint8_t> m_pending;
    std::vector<uint8_t> m_header;
    std::vector<uint8_t> m_payload;
    uint32_t m_expectedPayload = 0;
    std::unique_ptr<IoLine> m_line;
    int32_t m_readSize = 0;
    int32_t m_payloadAlignment = 1;
    std::atomic<bool> m_cancelled{false};
    std::atomic<uint64_t> m_droppedFrames{0};

    uint32_t m_receiveLimitMs = kTlmxReceiveLimitMs;
    uint32_t m_emptyReadPauseMs = kTlmxEmptyReadPauseMs;
    MsClock m_clock = monotonicMs;
};

} // namespace tolvekio
