#pragma once
// A simulated bootloader whose storage silently corrupts what it is given: the Nth buffer write to
// one medium has one data byte flipped before the device takes it, and the device acknowledges it
// as usual. Only a read-back can tell.

#include "devsim/bootloadersim.h"
#include "devsim/simserver.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace devsimtest {

class FlipStoredByte : public devsim::PacketHandler {
public:
    // Flips bit 0 of data byte `dataOffset` of the `nth` (1-based) buffer write to `medium`.
    FlipStoredByte(std::shared_ptr<devsim::BootloaderSim> device, uint8_t medium, uint32_t nth,
                   size_t dataOffset = 0)
        : m_device(std::move(device)), m_medium(medium), m_nth(nth), m_offset(dataOffset) {}

    std::vector<devsim::SimPacket> handle(const devsim::SimPacket& request,
                                          devsim::Session& session) override {
        // Buffer write: medium, sub-command, u16 offset, u16 count, then the data.
        constexpr size_t kDataAt = 6;
        if (request.command == devsim::kCmdBuffer && request.payload.size() > kDataAt + m_offset &&
            request.payload[0] == m_medium && request.payload[1] == devsim::kBufferWrite) {
            std::lock_guard<std::mutex> guard(m_lock);
            if (++m_writes == m_nth) {
                devsim::SimPacket flipped = request;
                flipped.payload[kDataAt + m_offset] ^= 0x01;
                ++m_flipped;
                return m_device->handle(flipped, session);
            }
        }
        return m_device->handle(request, session);
    }
    devsim::SimPacket refusal(const devsim::SimPacket& request) override {
        return m_device->refusal(request);
    }
    int subCommandOf(const devsim::SimPacket& request) const override {
        return m_device->subCommandOf(request);
    }
    void connectionOpened() override { m_device->connectionOpened(); }
    void connectionClosed() override { m_device->connectionClosed(); }

    // How many writes were corrupted (0 or 1).
    int flipped() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_flipped;
    }

private:
    std::shared_ptr<devsim::BootloaderSim> m_device;
    uint8_t m_medium;
    uint32_t m_nth;
    size_t m_offset;
    mutable std::mutex m_lock;
    uint32_t m_writes = 0;
    int m_flipped = 0;
};

// Requests that change what a device stores: buffer writes, stores, erases and the secure stream.
inline bool changesStorage(const devsim::SimPacket& p) {
    if (p.command == devsim::kCmdSecure)
        return true;
    if (p.command != devsim::kCmdBuffer || p.payload.size() < 2)
        return false;
    const uint8_t sub = p.payload[1];
    return sub == devsim::kBufferWrite || sub == devsim::kBufferStore || sub == devsim::kMediumErase;
}

} // namespace devsimtest
