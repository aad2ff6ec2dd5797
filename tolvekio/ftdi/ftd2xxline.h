#pragma once
// A byte line over one of the maker's FTDI adapters, driven through D2XX. An I/O thread of the
// line's own moves bytes between the adapter and two rings, so the caller never waits for USB:
// a write lands in the transmit ring, a read is served from the receive ring.

#include "tolvekio/ftdi/bytering.h"
#include "tolvekio/ftdi/d2xx.h"
#include "tolvekio/ioline.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tolvekio {

constexpr size_t kFtdiReceiveRingBytes = 8 * 1024 * 1024;
constexpr size_t kFtdiTransmitRingBytes = 128 * 1024;
constexpr uint32_t kFtdiChunkBytes = 16 * 1024; // most bytes one D2XX read or write moves
constexpr uint32_t kFtdiDefaultTimeoutMs = 200; // the adapter's read and write time-outs after open
constexpr uint32_t kFtdiIdlePollMs = 10;        // the I/O thread's pause when there is nothing to move
// The adapter's latency timer after open: the least the chips take. Left at its default (16 ms),
// the chip holds every answer shorter than a USB packet that long before it sends it.
constexpr uint8_t kFtdiLatencyTimerMs = 2;
// After bytes moved an answer is usually on its way: the pause starts at kFtdiBusyPollUs and grows
// with the time since (a sixteenth of it), so an answer is picked up within about 6 % of its wait
// and a quiet line is looked at every kFtdiIdlePollMs.
constexpr uint32_t kFtdiBusyPollUs = 200;
constexpr uint32_t kFtdiPauseDivisor = 16;

class Ftd2xxLine : public IoLine {
public:
    // The line refers to the entry points of the type manager that made it. Not open yet.
    explicit Ftd2xxLine(std::shared_ptr<const D2xxEntryPoints> api);
    // Stops the I/O thread and closes the adapter.
    ~Ftd2xxLine() override;

    // Opens the maker's adapter whose serial number is exactly `serial`: purges its buffers, sets
    // its time-outs to 200 ms and its latency timer to kFtdiLatencyTimerMs (where the library has
    // FT_SetLatencyTimer) and starts the I/O thread. False when no such adapter is attached or it
    // cannot be opened. Blocks for the D2XX calls.
    bool open(const std::string& serial);
    // Why the last open() failed, in the operator's words; empty after a success.
    const std::string& openFailure() const { return m_openFailure; }

    // Bytes the caller could read now: those in the receive ring plus those waiting in the adapter.
    int32_t bytesAvailable() override;
    // Queues the bytes for the I/O thread. When the transmit ring is full it waits for room, up to
    // the write time-out, and returns the count queued; queued bytes are never overwritten.
    // Returns 0 on a line left closed by a failed reopen. Throws IoLineError once the adapter
    // failed: "FTDI adapter SERIAL was removed" once it no longer answers for its receive queue
    // (pulled out), "Ftd2xxLine::read: IO Error" when a D2XX read or write failed while it still
    // does.
    int32_t write(const uint8_t* bytes, uint32_t length) override;
    // Takes bytes from the receive ring; with the ring empty it waits for the I/O thread to bring
    // some, up to the read time-out capped at kLineReadWaitMs, and returns 0 when none came.
    // Returns -1 on a line left closed by a failed reopen. Throws IoLineError as write() does,
    // within one pass of the I/O thread of the failure.
    int32_t read(uint8_t* buffer, uint32_t capacity) override;
    // Stops the I/O thread and closes the adapter, then opens the adapter with the same serial
    // number again wherever it now is in D2XX's list. Clears the error.
    bool reopen() override;
    bool setSpeed(uint32_t bitsPerSecond) override; // the adapter keeps its own settings
    // Sets the adapter's read and write time-outs, and the line's waits, to `timeoutMs`.
    void setTimeout(uint32_t timeoutMs) override;
    void cancel() override;
    bool readWaitsForInput() const override { return true; }

    const std::string& serial() const { return m_serial; }

private:
    void ioLoop();
    // The I/O thread's pause (see kFtdiPauseDivisor), cut short by a write.
    void idle();
    void stop();
    // The I/O thread's report of a failed adapter; the first one stays until the next open.
    void setError(const std::string& text);
    // A D2XX read or write failed: the adapter's error, or its removal when it is gone.
    void transferFailed();
    std::string removedText() const;
    [[noreturn]] void throwError() const;

    std::shared_ptr<const D2xxEntryPoints> m_api;
    FtHandle m_handle = nullptr;
    std::string m_serial;
    std::string m_openFailure;

    // The receive lock guards the receive ring; readers wait on `m_received`.
    std::mutex m_receiveLock;
    std::condition_variable m_received;
    ByteRing m_receiveRing{kFtdiReceiveRingBytes};

    // The transmit lock guards the transmit ring and the wake-up flag; the I/O thread waits on
    // `m_wakeIo` when idle, writers wait on `m_room` for space.
    std::mutex m_transmitLock;
    std::condition_variable m_wakeIo;
    std::condition_variable m_room;
    ByteRing m_transmitRing{kFtdiTransmitRingBytes};
    bool m_wakeRequested = false;
    std::chrono::steady_clock::time_point m_lastMoved; // the I/O thread's own

    std::thread m_ioThread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_error{false};
    std::string m_errorText; // written by the I/O thread before it sets m_error; read after
    std::atomic<uint32_t> m_timeoutMs{kFtdiDefaultTimeoutMs};
};

} // namespace tolvekio
