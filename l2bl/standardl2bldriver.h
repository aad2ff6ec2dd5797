#pragma once
// The L2bl driver over a packet channel. See L2blDriver for what each operation blocks on,
// returns and throws.

#include "l2bl/l2bldriver.h"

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

private:
    // Sends `command` with `payload` and receives one answer into `answer`; returns its command.
    uint32_t exchange(uint8_t command, std::vector<uint8_t> payload, std::vector<uint8_t>& answer);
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
};
