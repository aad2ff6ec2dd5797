#pragma once
// The L2bl command set of a device's bootloader as typed operations.
//
// Every device operation sends one request packet and waits for exactly one answer, on the calling
// thread; one thread uses a driver at a time. A driver may send a request that is safe to repeat
// again when its answer comes damaged or late (StandardL2blDriver says which and how often); then the
// operation still gives one result, and its time-out means no try was answered. Unless said
// otherwise, each one may block in the packet layer's receive for up to its receive limit (50 s) per
// try and lets its errors through unchanged:
// tolvekio::TimeoutException when no answer arrives, tolvekio::IoLineError from the line,
// tolvekio::StreamEndException when an answer is shorter than its fields. A refusal by the device
// (an answer with another command byte) is a false or empty result plus a log line, never an
// exception.
//
// The block devices of the registry refer to the driver without owning it: the driver must
// outlive every holder of its registry or of its block devices.

#include "device/systemtype.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class BlockDeviceRegistry;

class L2blDriver {
public:
    virtual ~L2blDriver() = default;

    // Called once per connection, right after the line is opened: features, media list (each
    // medium becomes a block device of the registry), per-medium information, identification.
    // `address` is the line address as the operator gave it ("usb://..." selects a fix-up).
    // Returns false when the device refused a step or a step timed out ("Timeout" is logged);
    // other exceptions (line errors, a short identification answer) propagate.
    virtual bool initialize(const std::string& address) = 0;

    // Asks for the device's speed list, agrees its last rate with the device and only then
    // switches the line to it. Returns true when the line was switched. A time-out or a short list
    // is logged and gives false; a line error (IoLineError) while waiting for the list, and a
    // time-out while waiting for the acknowledgement of the new rate, propagate. Once the device
    // has acknowledged, a line that cannot run at the new rate throws IoLineError "Unable to
    // switch ADDRESS to RATE bit/s, the rate the device has switched to": the two ends no longer
    // understand each other.
    virtual bool negotiateSpeed() = 0;

    // The registry filled by initialize; the same object on every call. Does not block.
    virtual std::shared_ptr<BlockDeviceRegistry> blockDeviceRegistry() = 0;

    // Identity from the identification answer; (0, 0) before initialize. Does not block.
    virtual SystemType systemType() = 0;

    // Copies `countBytes` bytes out of the device's one-block buffer of medium `mediumIndex`.
    // Returns the answer's payload as received (its length is the device's choice), or an empty
    // array when the device refused. `offsetBytes` appears in the log only; the device always
    // reads from the start of its buffer. A count above 65535 cannot be expressed on the wire:
    // nothing is sent and the result is empty.
    virtual std::vector<uint8_t> readBuffer(uint32_t mediumIndex, uint32_t offsetBytes,
                                            uint32_t countBytes) = 0;

    // Copies `bytes` into the start of the device's buffer of medium `mediumIndex`. Returns true
    // when the device accepted them. `offsetBytes` appears in the log only. Bytes that do not fit
    // one packet are not sent and give false.
    virtual bool writeBuffer(uint32_t mediumIndex, uint32_t offsetBytes,
                             const std::vector<uint8_t>& bytes) = 0;

    // Stores the buffer of medium `mediumIndex` as block `blockNumber`. True when accepted.
    virtual bool storeBuffer(uint32_t mediumIndex, uint32_t blockNumber) = 0;

    // Loads block `blockNumber` of medium `mediumIndex` into its buffer. True when accepted.
    virtual bool loadBuffer(uint32_t mediumIndex, uint32_t blockNumber) = 0;

    // Erases the whole medium `mediumIndex`. True when accepted; may take as long as the device
    // needs to erase (within the receive limit).
    virtual bool eraseMedium(uint32_t mediumIndex) = 0;

    // Opens a file of the secure upload stream: its number (low 8 bits sent), hash, file key and
    // initialisation vector, all passed on unchanged. True when the device accepted it. The key
    // and the vector are never written to the log.
    virtual bool secureStartFile(uint32_t fileNumber, const std::vector<uint8_t>& hash,
                                 const std::vector<uint8_t>& fileKey, const std::vector<uint8_t>& iv) = 0;

    // Sends one block of the open secure file. True only when the device acknowledged it (answer
    // with the secure command byte); a refusal, another answer or no answer within the receive
    // limit gives false and a log line. Line errors propagate.
    virtual bool secureUploadBlock(const std::vector<uint8_t>& block) = 0;

    // Closes the open secure file. True only when the device acknowledged it; false and a log line
    // as for secureUploadBlock.
    virtual bool secureEndFile() = 0;

    // Whether the identification answer named the secure bootloader (system type 0xA0); false
    // before initialize. Does not block.
    virtual bool isSecureBootloader() = 0;

    // Requests sent again since the driver was made, because an answer came damaged or not within
    // the short wait, including those of re-synchronising afterwards. Does not block.
    virtual uint32_t retries() const { return 0; }

    // Why the last initialize gave false, in the operator's words ("the device did not answer the
    // features request"); empty after a success or when the driver cannot tell. Does not block.
    virtual std::string failureText() const { return std::string(); }
};
