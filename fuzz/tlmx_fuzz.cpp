// The packet receiver fed by a line that delivers the fuzzer's bytes in chunks the fuzzer chooses.
// Input: repeated [n (u8)][n bytes]; n = 0 is an empty read. The line ends with the input.

#include "fuzz/fuzzinput.h"

#include "tolvekio/ioline.h"
#include "tolvekio/standardtlmx.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

class ChunkedLine : public tolvekio::IoLine {
public:
    explicit ChunkedLine(fuzz::FuzzInput& input) : m_input(input) {}
    int32_t bytesAvailable() override { return -1; }
    int32_t write(const uint8_t*, uint32_t length) override { return static_cast<int32_t>(length); }
    int32_t read(uint8_t* buffer, uint32_t capacity) override {
        if (m_input.empty())
            return -1;
        const size_t want = m_input.u8();
        const std::vector<uint8_t> chunk = m_input.bytes(std::min<size_t>(want, capacity));
        std::copy(chunk.begin(), chunk.end(), buffer);
        return static_cast<int32_t>(chunk.size());
    }
    bool reopen() override { return true; }
    bool setSpeed(uint32_t) override { return true; }
    void setTimeout(uint32_t) override {}
    void cancel() override {}

private:
    fuzz::FuzzInput& m_input;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet();
    fuzz::FuzzInput input(data, size);
    tolvekio::StandardTlmx tlmx(std::make_unique<ChunkedLine>(input));
    tlmx.setEmptyReadPauseMs(0);
    tlmx.setClock([] { return 0u; }); // the line ends with the input, so no wait has to expire
    for (;;) {
        std::vector<uint8_t> payload;
        const uint32_t command = tlmx.receivePacket(&payload);
        if (command == 0)
            break;
        if (command > 255 || payload.size() > tolvekio::kTlmxMaxPayload)
            std::abort();
    }
    return 0;
}
