#pragma once
// Shared helpers of the simulator's tests: a small hand-made device and a packet channel to it.

#include "devsim/bootloadersim.h"
#include "devsim/simcrc.h"
#include "devsim/simserver.h"
#include "tolvekio/standardtlmx.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

// Two media: an erased SFS-type medium of 16 blocks of 512 bytes and a 4-block medium of 256.
inline devsim::DeviceState smallDevice() {
    devsim::DeviceState s;
    s.config.model = 1;
    s.config.systemType = 202;
    s.config.versionWord = 0x00CA0001;
    s.config.speeds = {9600, 921600, 115200};
    s.media.push_back(devsim::SimMedium::erased(devsim::kMediumSfs, 512, 16));
    s.media.push_back(devsim::SimMedium::erased(devsim::kMediumOnefile, 256, 4));
    s.media[0].info = {1, 2, 3};
    s.media[1].info = {4, 5};
    return s;
}

// A sound state file of a device whose `count` media each declare `blockCount` blocks of
// `blockSize` bytes, none of them stored (all erased), made without allocating those media.
inline Bytes stateFileDeclaringMedia(uint32_t count, uint32_t blockSize, uint32_t blockCount) {
    devsim::DeviceState s = smallDevice();
    s.media.clear();
    // Tiny media of a type no other field holds mark where each medium's shape is written.
    constexpr uint32_t kMarkType = 0x5A5A0000;
    for (uint32_t i = 0; i < count; ++i)
        s.media.push_back(devsim::SimMedium::erased(kMarkType + i, 1, 1));
    Bytes file = devsim::encodeState(s);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t type = kMarkType + i;
        const Bytes mark{
            uint8_t(type), uint8_t(type >> 8), uint8_t(type >> 16), uint8_t(type >> 24), 1, 0, 0, 0};
        const auto at = std::search(file.begin(), file.end(), mark.begin(), mark.end());
        const Bytes shape{uint8_t(blockSize),        uint8_t(blockSize >> 8),  uint8_t(blockSize >> 16),
                          uint8_t(blockSize >> 24),  uint8_t(blockCount),      uint8_t(blockCount >> 8),
                          uint8_t(blockCount >> 16), uint8_t(blockCount >> 24)};
        std::copy(shape.begin(), shape.end(), at + 4);
    }
    file.resize(file.size() - 4); // the closing CRC-32, over the changed bytes
    const uint32_t crc = devsim::crc32Of(file);
    for (int i = 0; i < 4; ++i)
        file.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return file;
}

// A device served in process, and the tool's packet layer on it.
struct Served {
    explicit Served(devsim::DeviceState state, devsim::FaultPlan faults = devsim::FaultPlan())
        : Served(std::make_shared<devsim::BootloaderSim>(std::move(state)), faults) {}
    explicit Served(std::shared_ptr<devsim::BootloaderSim> device,
                    devsim::FaultPlan faults = devsim::FaultPlan())
        : sim(std::move(device)), server(sim, faults),
          tlmx(std::make_shared<tolvekio::StandardTlmx>(server.connectInProcess())) {
        // An in-process line answers before the write returns, so nothing is ever waited for.
        tlmx->setEmptyReadPauseMs(0);
        tlmx->setReceiveLimitMs(2000);
    }

    // One request and its answer: (command, payload).
    std::pair<uint32_t, Bytes> ask(uint8_t command, Bytes payload) {
        tlmx->sendPacket(command, &payload);
        Bytes answer;
        const uint32_t c = tlmx->receivePacket(&answer);
        return {c, answer};
    }

    std::shared_ptr<devsim::BootloaderSim> sim;
    devsim::SimServer server;
    std::shared_ptr<tolvekio::StandardTlmx> tlmx;
};

} // namespace simtest
