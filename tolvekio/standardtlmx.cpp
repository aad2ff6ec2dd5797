#include "tolvekio/standardtlmx.h"

#include "tolvekio/dumpbytes.h"
#include "tolvekio/exceptions.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tolvekio {

namespace {

using SteadyClock = std::chrono::steady_clock;
// An empty read of a waiting line that returned sooner than this did not wait.
constexpr auto kWaitingReadAtLeast = std::chrono::milliseconds(1);

// Returns the byte that brings the sum of all bytes to 0 modulo 256, which is what parseByte()
// tests. For 55 01 00 00 the sum is 0x56 and the checksum 0xAA; a sum of 0 gives 0x100, cut to 0.
uint8_t checksumOf(const uint8_t* bytes, size_t n) {
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    return static_cast<uint8_t>(0x100 - sum);
}
} // namespace

StandardTlmx::StandardTlmx(std::unique_ptr<IoLine> line) : m_line(std::move(line)) {}

StandardTlmx::~StandardTlmx() = default;

int32_t StandardTlmx::bytesAvailable() { return m_line->bytesAvailable(); }

std::vector<uint8_t> StandardTlmx::frame(uint8_t command, const std::vector<uint8_t>* payload) {
    if (payload && payload->size() > kTlmxMaxPayload)
        throw PacketConstraintsException("Payload too long: " + std::to_string(payload->size()) + " bytes");
    const uint16_t length = payload ? static_cast<uint16_t>(payload->size()) : 0;
    std::vector<uint8_t> out;
    out.reserve(kTlmxHeaderSize + (payload ? payload->size() + 1 : 0));
    out.push_back(kTlmxStartMark);
    out.push_back(command);
    // Low byte first: a length of 300 (0x012C) goes out as 2C 01.
    out.push_back(static_cast<uint8_t>(length & 0xFF));
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(checksumOf(out.data(), 4));
    // A payload that is present but empty still adds its checksum byte, 0, after a header with
    // length 0. The receiver finishes at the header and skips that 0 while looking for the next
    // start mark.
    if (payload) {
        out.insert(out.end(), payload->begin(), payload->end());
        out.push_back(checksumOf(payload->data(), payload->size()));
    }
    return out;
}

void StandardTlmx::sendPacket(uint8_t command, std::vector<uint8_t>* payload) {
    // Padding comes before framing, so the length field and checksum cover the zeros and the
    // receiver gets them as payload. With alignment 8, 13 bytes leave a remainder of 5 and grow by
    // 3 to 16. The size limit is checked after padding: 65535 bytes would become 65536 and frame()
    // throws.
    if (payload && m_payloadAlignment > 1) {
        const size_t a = static_cast<size_t>(m_payloadAlignment);
        if (payload->size() % a != 0)
            payload->resize(payload->size() + (a - payload->size() % a), 0);
    }
    const std::vector<uint8_t> bytes = frame(command, payload);
    m_line->write(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

uint32_t StandardTlmx::parseByte(uint8_t b, std::vector<uint8_t>* payload) {
    switch (m_state) {
    case ParserState::AwaitStart:
        if (b == kTlmxStartMark) {
            m_header.clear();
            m_header.push_back(b);
            m_state = ParserState::InHeader;
        }
        return 0;
    case ParserState::InHeader: {
        m_header.push_back(b);
        if (m_header.size() < kTlmxHeaderSize)
            return 0;
        uint8_t sum = 0;
        for (uint8_t h : m_header)
            sum = static_cast<uint8_t>(sum + h);
        if (sum != 0) {
            m_state = ParserState::AwaitStart;
            ++m_droppedFrames;
            return 0;
        }
        const uint32_t length = static_cast<uint32_t>(m_header[2]) | (static_cast<uint32_t>(m_header[3]) << 8);
        m_expectedPayload = length + 1;
        if (length == 0) {
            m_state = ParserState::AwaitStart;
            return m_header[1];
        }
        m_payload.clear();
        m_state = ParserState::InPayload;
        return 0;
    }
    case ParserState::InPayload: {
        m_payload.push_back(b);
        if (m_payload.size() < m_expectedPayload)
            return 0;
        m_state = ParserState::AwaitStart;
        uint8_t sum = 0;
        for (uint8_t p : m_payload)
            sum = static_cast<uint8_t>(sum + p);
        if (sum != 0) {
            ++m_droppedFrames;
            return 0;
        }
        if (m_header[1] == 0)
            return 0; // a command-0 packet cannot be told from "no packet": skip it, leave the caller's vector
        payload->assign(m_payload.begin(), m_payload.end() - 1);
        return m_header[1];
    }
    }
    return 0;
}

uint32_t StandardTlmx::receivePacket(std::vector<uint8_t>* payload) {
    return receive(payload, m_receiveLimitMs, false, nullptr);
}

uint32_t StandardTlmx::receive(std::vector<uint8_t>* payload, uint32_t limitMs, bool endAtDamage,
                               bool* damaged) {
    std::vector<uint8_t> scratch;
    if (!payload)
        payload = &scratch;
    if (damaged)
        *damaged = false;
    const Timeout timeout(limitMs, m_clock);
    const uint64_t droppedBefore = m_droppedFrames;
    // With endAtDamage, a dropped frame ends the call; what follows it stays pending.
    auto endsAt = [&](const uint8_t* bytes, size_t count, size_t& at) -> uint32_t {
        for (at = 0; at < count; ++at) {
            if (const uint32_t command = parseByte(bytes[at], payload)) {
                ++at;
                return command;
            }
            if (endAtDamage && m_droppedFrames != droppedBefore) {
                ++at;
                *damaged = true;
                return 0;
            }
        }
        return 0;
    };

    size_t used = 0;
    const uint32_t fromPending = endsAt(m_pending.data(), m_pending.size(), used);
    if (fromPending || (damaged && *damaged)) {
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(used));
        return fromPending;
    }
    m_pending.clear();

    const size_t capacity = static_cast<size_t>(std::max(m_readSize, kTlmxMinReadSize));
    std::vector<uint8_t> buffer(capacity);
    // A line whose read waits for input is read again at once after an empty read. One that came
    // back empty at once all the same (a closed connection, a port gone) gets the pause, so it
    // cannot turn the wait into a busy loop.
    const bool lineWaits = m_line->readWaitsForInput();
    for (;;) {
        const auto readStart = lineWaits ? SteadyClock::now() : SteadyClock::time_point();
        const int32_t n = m_line->read(buffer.data(), static_cast<uint32_t>(capacity));
        if (n < 0)
            return 0;
        if (n == 0 && m_emptyReadPauseMs > 0 &&
            (!lineWaits || SteadyClock::now() - readStart < kWaitingReadAtLeast))
            std::this_thread::sleep_for(std::chrono::milliseconds(m_emptyReadPauseMs));
        // What a read returned is framed before the limit is looked at: a waiting read can come back
        // after the limit with bytes, and bytes dropped here would leave the framing in the middle of
        // an answer, its rest taken for the start of the next.
        if (n > 0 && !m_cancelled) {
            // Never trust a line to stay within the capacity it was given.
            const size_t got = std::min(static_cast<size_t>(n), capacity);
            dumpBytes(buffer.data(), static_cast<int32_t>(got));
            const uint32_t command = endsAt(buffer.data(), got, used);
            if (command || (damaged && *damaged)) {
                m_pending.assign(buffer.begin() + static_cast<std::ptrdiff_t>(used),
                                 buffer.begin() + static_cast<std::ptrdiff_t>(got));
                return command;
            }
        }
        if (timeout.expired())
            throw TimeoutException("Unable to read header, read bytes");
        if (m_cancelled)
            return 0;
    }
}

void StandardTlmx::setReadSize(int32_t bytes) { m_readSize = bytes; }

void StandardTlmx::setPayloadAlignment(int32_t bytes) { m_payloadAlignment = bytes; }

// The flag is set before the line is told, so a read that returns because of the line's cancel()
// already finds it set. Nothing clears it again.
void StandardTlmx::cancel() {
    m_cancelled = true;
    m_line->cancel();
}

bool StandardTlmx::reopen() { return m_line->reopen(); }

bool StandardTlmx::setSpeed(uint32_t bitsPerSecond) { return m_line->setSpeed(bitsPerSecond); }

void StandardTlmx::setTimeout(uint32_t timeoutMs) { m_line->setTimeout(timeoutMs); }

bool StandardTlmx::isOpen() { return m_line->isOpen(); }

uint32_t StandardTlmx::receivePacketWithin(std::vector<uint8_t>* payload, uint32_t limitMs) {
    // The usual limit comes back however the call ends.
    struct Restore {
        // The old limit is saved before the new one is stored, and the destructor puts it back
        // even when receivePacket() throws TimeoutException.
        uint32_t& limit;
        uint32_t saved;
        ~Restore() { limit = saved; }
    } restore{m_receiveLimitMs, m_receiveLimitMs};
    m_receiveLimitMs = limitMs;
    return receivePacket(payload);
}

uint32_t StandardTlmx::receiveAnswer(std::vector<uint8_t>* payload, uint32_t limitMs, bool& damaged) {
    return receive(payload, limitMs, true, &damaged);
}

void StandardTlmx::discardInput() {
    m_pending.clear();
    m_header.clear();
    m_payload.clear();
    m_state = ParserState::AwaitStart;
}

} // namespace tolvekio
