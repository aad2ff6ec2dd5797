#pragma once
// Reading a fuzzer's bytes as the pieces a target needs, never past their end, and a packet channel
// whose answers come from those bytes.

#include "tolvekio/exceptions.h"
#include "tolvekio/tlmx.h"

#include <algorithm>
#include <stdexcept>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool empty() const { return m_at >= m_size; }
    size_t remaining() const { return m_size - m_at; }

    // 0 once the input is used up.
    uint8_t u8() { return m_at < m_size ? m_data[m_at++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }

    // Up to `count` bytes: fewer when the input ends first.
    std::vector<uint8_t> bytes(size_t count) {
        const size_t n = std::min(count, remaining());
        std::vector<uint8_t> out(m_data + m_at, m_data + m_at + n);
        m_at += n;
        return out;
    }
    std::vector<uint8_t> rest() { return bytes(remaining()); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// A packet channel whose every answer is read from the input: command (u8), payload length (u16),
// payload. Requests are framed-checked and dropped. When the input ends, a wait for an answer ends
// the way a silent device's does: in a time-out.
class ScriptedTlmx : public tolvekio::Tlmx {
public:
    explicit ScriptedTlmx(FuzzInput& input) : m_input(input) {}

    int32_t bytesAvailable() override { return static_cast<int32_t>(m_input.remaining()); }
    uint32_t receivePacket(std::vector<uint8_t>* payload) override {
        if (m_input.empty())
            throw tolvekio::TimeoutException("Unable to read header, read bytes");
        const uint8_t command = m_input.u8();
        const uint16_t length = m_input.u16();
        if (payload && length > 0)
            *payload = m_input.bytes(length);
        else
            m_input.bytes(length);
        return command;
    }
    void sendPacket(uint8_t, std::vector<uint8_t>* payload) override {
        if (payload && payload->size() > 65535)
            throw tolvekio::PacketConstraintsException("Payload too long");
        ++sent;
    }
    void setReadSize(int32_t) override {}
    void setPayloadAlignment(int32_t) override {}
    void cancel() override {}
    bool reopen() override { return m_input.u8() & 1; }
    bool setSpeed(uint32_t) override { return true; }
    void setTimeout(uint32_t) override {}
    bool isOpen() override { return !m_input.empty(); }

    size_t sent = 0;

private:
    FuzzInput& m_input;
};

// Log and traces off: the targets run millions of times and the output would only slow them.
void quiet();

// Runs one step of a target, letting through the errors the drivers document: I/O, time-out,
// stream end, L2bl and file system errors all derive from runtime_error. Anything else (or a crash)
// is a finding.
template <class F>
void documented(F&& step) {
    try {
        step();
    } catch (const std::runtime_error&) {
    }
}

} // namespace fuzz
