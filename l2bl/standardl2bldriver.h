#pragma once
// The L2bl driver over a packet channel. See L2blDriver for what each operation blocks on,
// returns and throws.
//
// Requests that may be sent twice without harm (buffer write, buffer read, store, load; features,
// media list, medium information, identification, speed list) are sent again when their answer
// comes damaged or not within a short wait derived from the line, up to retries() times each
// (setRetries; 0 waits out the whole receive limit once, as a driver without retries does). After
// such a retry the driver re-synchronises with the device before it goes on, so a late answer to an
// earlier try is never taken for the answer to a later request. The erase, the speed switch and the
// secure stream are never repeated.

#include "l2bl/l2bldriver.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tolvekio {
class Tlmx;
}

class StandardL2blDriver : public L2blDriver {
public:
    // Shares the packet channel of an open line and creates an empty registry. Sends nothing.
    explicit StandardL2blDriver(std::shared_ptr<tolvekio::Tlmx> tlmx);

    bool initialize(const std::string& address) override;
    bool negotiateSpeed() override;
    std::shared_ptr<BlockDeviceRegistry> blockDeviceRegistry() override;
    SystemType systemType() override;
    std::vector<uint8_t> readBuffer(uint32_t mediumIndex, uint32_t offsetBytes, uint32_t countBytes) override;
    bool writeBuffer(uint32_t mediumIndex, uint32_t offsetBytes, const std::vector<uint8_t>& bytes) override;
    bool storeBuffer(uint32_t mediumIndex, uint32_t blockNumber) override;
    bool loadBuffer(uint32_t mediumIndex, uint32_t blockNumber) override;
    bool eraseMedium(uint32_t mediumIndex) override;
    bool secureStartFile(uint32_t fileNumber, const std::vector<uint8_t>& hash,
                         const std::vector<uint8_t>& fileKey, const std::vector<uint8_t>& iv) override;
    bool secureUploadBlock(const std::vector<uint8_t>& block) override;
    bool secureEndFile() override;
    bool isSecureBootloader() override;
    uint32_t retries() const override { return m_retryCount; }
    std::string failureText() const override { return m_failure; }

    // How many times a request that is safe to repeat may be sent again (default kDefaultRetries;
    // 0: never, each request waits the whole receive limit for its answer).
    void setRetries(uint32_t retries) { m_retries = retries; }
    // The highest bit rate negotiateSpeed may choose (0: no cap): the last rate of the device's
    // list that is not above it.
    void setMaxSpeed(uint32_t bitsPerSecond) { m_maxSpeed = bitsPerSecond; }

    static constexpr uint32_t kDefaultRetries = 3;
    // The short wait is kWaitRoundTrips times the slowest turnaround seen for the kind of request,
    // plus the wire time of the request and its answer at the line's rate, within
    // [kMinWaitMs, the receive limit]. Before the device has answered anything: kFirstWaitMs.
    static constexpr uint32_t kWaitRoundTrips = 4;
    static constexpr uint32_t kMinWaitMs = 300;
    static constexpr uint32_t kFirstWaitMs = 1000;
    // Harmless reads after a speed switch that must come through before anything is written.
    static constexpr int kLineCheckReads = 3;

    // The three steps of initialize, each one request (plus one per medium for the media).
    // False when the device refused; the errors of the packet layer propagate.
    // Features: true when the device offers the feature bit 0x40.
    bool requestFeatures();
    // Media list: registers one block device per medium of non-zero type, then asks for each
    // one's information by its medium index. A list that ends early keeps the media read so far;
    // a refused information request leaves that medium without information.
    bool requestMediaInfo();
    // Identification, with the fix-ups for USB lines and for the 0x00CB1xxx version words.
    bool requestId(const std::string& address);

    // The kinds of request that may be repeated, each with its own turnaround.
    enum class Kind {
        Features,
        MediaList,
        MediumInfo,
        Identify,
        SpeedList,
        BufferWrite,
        BufferRead,
        Store,
        Load
    };

private:
    // Sends `command` with `payload` and receives one answer into `answer`; returns its command.
    uint32_t exchange(uint8_t command, std::vector<uint8_t> payload, std::vector<uint8_t>& answer);
    // exchange under the retry rule, for a request of `kind` (on medium `medium` for the buffer
    // kinds) whose answer is about `answerBytes` long. `name` names the request in the log. Before
    // the two ends are in step, an answer with another command or shorter than `minAnswerBytes` is
    // taken for what an earlier session left on the line.
    uint32_t exchangeRepeatable(Kind kind, uint32_t medium, const std::string& name, uint8_t command,
                                const std::vector<uint8_t>& payload, std::vector<uint8_t>& answer,
                                size_t answerBytes, size_t minAnswerBytes = 0);
    // After a retry: drains the line until it is quiet, then sends a request whose answer nothing
    // sent before can be mistaken for, and waits for that answer (each try under the retry rule).
    // Throws TimeoutException when the device is not found again.
    void resynchronise(Kind retried, uint32_t medium);
    void drainUntilQuiet();
    uint32_t shortWaitMs(Kind kind, size_t wireBytes) const;
    uint32_t wireMs(size_t bytes) const;
    void observe(Kind kind, std::chrono::steady_clock::duration elapsed, size_t wireBytes);
    // The speed switch is checked with harmless reads before anything is written; throws
    // IoLineError "The line does not work at RATE bit/s: ..." when they do not come through.
    void checkLine(uint32_t rate, const std::vector<uint32_t>& rates);
    // Sends one request of the secure stream and reports the device's verdict: true only for an
    // answer with the secure command byte. A refusal, another command or no answer within the
    // receive limit is logged (as `step`) and gives false; line errors propagate.
    bool secureVerdict(const char* step, std::vector<uint8_t> payload);
    // Reads the media list answer into the registry; false when it ended early.
    bool parseMediaList(const std::vector<uint8_t>& payload);

    std::shared_ptr<tolvekio::Tlmx> m_tlmx;
    std::shared_ptr<BlockDeviceRegistry> m_registry;
    std::string m_address; // as given to initialize, for the operator texts of line errors
    uint32_t m_systemType = 0;
    uint32_t m_subtype = 0;
    bool m_secure = false;

    uint32_t m_retries = kDefaultRetries;
    uint32_t m_maxSpeed = 0;
    uint32_t m_retryCount = 0;
    uint32_t m_resyncs = 0; // varies the confirming read, so one confirmation is not taken for the next
    bool m_inStep = false;  // an exchange has been answered as asked: the two ends are in step
    std::string m_failure;  // why the last initialize failed
    std::vector<uint8_t> m_featuresAnswer;
    // Per kind: the slowest turnaround seen (ms, wire time taken off), or -1 when none was seen yet.
    std::array<int32_t, 9> m_turnaroundMs{{-1, -1, -1, -1, -1, -1, -1, -1, -1}};
};
