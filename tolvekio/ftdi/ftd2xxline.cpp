#include "tolvekio/ftdi/ftd2xxline.h"

#include "tolvekio/exceptions.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <vector>

namespace tolvekio {

namespace {
// The text of every failure after a D2XX read or write failed, writes included, while the adapter
// itself still answers.
const char* const kIoErrorText = "Ftd2xxLine::read: IO Error";
} // namespace

Ftd2xxLine::Ftd2xxLine(std::shared_ptr<const D2xxEntryPoints> api) : m_api(std::move(api)) {}

Ftd2xxLine::~Ftd2xxLine() {
    stop();
}

bool Ftd2xxLine::open(const std::string& serial) {
    stop();
    m_openFailure.clear();
    const std::vector<FtdiAdapter> adapters = enumerateFtdiAdapters(*m_api);
    const auto found = std::find_if(adapters.begin(), adapters.end(),
                                    [&serial](const FtdiAdapter& a) { return a.serial == serial; });
    if (found == adapters.end()) {
        m_openFailure = "no FTDI adapter with the serial number " + serial + " is attached";
        return false;
    }
    FtHandle handle = nullptr;
    if (const FtStatus status = m_api->open(static_cast<int>(found->index), &handle); status != kFtOk) {
        m_openFailure =
            "the FTDI adapter " + serial + " cannot be opened (D2XX status " + std::to_string(status) + ")";
        return false;
    }
    m_api->purge(handle, kFtPurgeRx | kFtPurgeTx);
    m_error = false;
    m_errorText.clear();
    m_timeoutMs = kFtdiDefaultTimeoutMs;
    m_api->setTimeouts(handle, kFtdiDefaultTimeoutMs, kFtdiDefaultTimeoutMs);
    // The chip holds a short answer for its latency timer (16 ms unless set) before it sends it.
    if (m_api->setLatencyTimer)
        m_api->setLatencyTimer(handle, kFtdiLatencyTimerMs);

    m_handle = handle;
    m_serial = serial;
    m_running = true;
    m_ioThread = std::thread(&Ftd2xxLine::ioLoop, this);
    return true;
}

void Ftd2xxLine::stop() {
    {
        std::lock_guard<std::mutex> guard(m_transmitLock);
        m_running = false;
    }
    m_wakeIo.notify_all();
    m_room.notify_all();
    if (m_ioThread.joinable())
        m_ioThread.join();
    if (m_handle) {
        m_api->close(m_handle);
        m_handle = nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(m_receiveLock);
        m_receiveRing.clear();
    }
    std::lock_guard<std::mutex> guard(m_transmitLock);
    m_transmitRing.clear();
    m_wakeRequested = false;
}

void Ftd2xxLine::setError(const std::string& text) {
    if (m_error)
        return; // the first failure is the one to report
    m_errorText = text;
    m_error = true;
    // Passing through each lock orders the flag before the waiters' next look at it.
    { std::lock_guard<std::mutex> guard(m_receiveLock); }
    m_received.notify_all();
    {
        std::lock_guard<std::mutex> guard(m_transmitLock);
        // Bytes queued after a failed write cannot reach the device in order: the line needs a reopen.
        m_transmitRing.clear();
    }
    m_room.notify_all();
}

void Ftd2xxLine::transferFailed() {
    // An adapter that no longer answers even for its queue was pulled out: say so rather than
    // report a failed transfer.
    FtDword waiting = 0;
    setError(m_api->getQueueStatus(m_handle, &waiting) == kFtOk ? std::string(kIoErrorText) : removedText());
}

std::string Ftd2xxLine::removedText() const {
    return "FTDI adapter " + m_serial + " was removed";
}

void Ftd2xxLine::throwError() const {
    throw IoLineError(m_errorText);
}

void Ftd2xxLine::idle() {
    // Nothing to move: pause, unless a write brings bytes to send first.
    using std::chrono::microseconds;
    const auto sinceMoved = std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - m_lastMoved);
    const microseconds pause = std::clamp<microseconds>(sinceMoved / kFtdiPauseDivisor, microseconds(kFtdiBusyPollUs),
                                                        std::chrono::milliseconds(kFtdiIdlePollMs));
    std::unique_lock<std::mutex> lock(m_transmitLock);
    m_wakeIo.wait_for(lock, pause,
                      [this] { return m_wakeRequested || !m_running; });
    m_wakeRequested = false;
}

void Ftd2xxLine::ioLoop() {
    std::vector<uint8_t> work(kFtdiChunkBytes);
    while (m_running) {
        if (m_error) {
            // Nothing more goes to or comes from a failed adapter until the line is opened again.
            std::unique_lock<std::mutex> lock(m_transmitLock);
            m_wakeIo.wait(lock, [this] { return !m_running; });
            break;
        }
        bool sent = false;
        size_t pending;
        {
            std::lock_guard<std::mutex> guard(m_transmitLock);
            pending = m_transmitRing.peek(work.data(), work.size());
        }
        if (pending > 0) {
            FtDword written = 0;
            if (m_api->write(m_handle, work.data(), static_cast<FtDword>(pending), &written) != kFtOk) {
                transferFailed();
                continue;
            }
            if (written > 0) {
                // Only what the adapter took leaves the ring: a write cut short by the adapter's
                // time-out is finished on a later pass.
                {
                    std::lock_guard<std::mutex> guard(m_transmitLock);
                    m_transmitRing.drop(std::min<size_t>(written, pending));
                }
                m_room.notify_all();
                sent = true;
                m_lastMoved = std::chrono::steady_clock::now();
            }
        }

        FtDword waiting = 0;
        if (m_api->getQueueStatus(m_handle, &waiting) != kFtOk) {
            // D2XX fails this call for an adapter that was pulled out, and for nothing that passes:
            // waiting on would only end at the packet layer's answer limit.
            setError(removedText());
            continue;
        }
        if (waiting == 0) {
            if (sent)
                continue;
            idle();
            continue;
        }

        FtDword got = 0;
        const FtDword wanted = std::min<FtDword>(waiting, kFtdiChunkBytes);
        if (m_api->read(m_handle, work.data(), wanted, &got) != kFtOk) {
            transferFailed();
            continue;
        }
        if (got == 0) {
            idle();
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(m_receiveLock);
            m_receiveRing.overwrite(work.data(), std::min<size_t>(got, wanted));
        }
        m_received.notify_all();
        m_lastMoved = std::chrono::steady_clock::now();
    }
}

int32_t Ftd2xxLine::bytesAvailable() {
    FtDword inAdapter = 0;
    if (!m_handle || m_api->getQueueStatus(m_handle, &inAdapter) != kFtOk)
        inAdapter = 0;
    size_t inRing;
    {
        std::lock_guard<std::mutex> guard(m_receiveLock);
        inRing = m_receiveRing.size();
    }
    return static_cast<int32_t>(std::min<size_t>(inRing + inAdapter, INT32_MAX));
}

int32_t Ftd2xxLine::write(const uint8_t* bytes, uint32_t length) {
    if (!m_running)
        return 0; // a line whose reopen failed takes nothing
    if (m_error)
        throwError();
    if (length == 0)
        return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeoutMs.load());
    size_t accepted = 0;
    std::unique_lock<std::mutex> lock(m_transmitLock);
    for (;;) {
        accepted += m_transmitRing.append(bytes + accepted, length - accepted);
        m_wakeRequested = true;
        m_wakeIo.notify_all();
        if (accepted == length)
            break;
        const bool roomOrEnd = m_room.wait_until(
            lock, deadline, [this] { return m_transmitRing.room() > 0 || m_error || !m_running; });
        if (!roomOrEnd || m_error || !m_running)
            break;
    }
    lock.unlock();
    if (accepted == 0 && m_error)
        throwError();
    return static_cast<int32_t>(std::min<size_t>(accepted, INT32_MAX));
}

int32_t Ftd2xxLine::read(uint8_t* buffer, uint32_t capacity) {
    if (!m_running)
        return -1; // closed after a failed reopen: nothing more will come
    if (m_error)
        throwError();
    if (capacity == 0)
        return 0;
    const uint32_t waitMs = std::min(m_timeoutMs.load(), kLineReadWaitMs);
    std::unique_lock<std::mutex> lock(m_receiveLock);
    m_received.wait_for(lock, std::chrono::milliseconds(waitMs),
                        [this] { return !m_receiveRing.empty() || m_error; });
    if (m_error) {
        lock.unlock();
        throwError();
    }
    const size_t taken = m_receiveRing.take(buffer, std::min<size_t>(capacity, INT32_MAX));
    return static_cast<int32_t>(taken);
}

bool Ftd2xxLine::reopen() {
    return open(m_serial);
}

bool Ftd2xxLine::setSpeed(uint32_t) {
    return true;
}

void Ftd2xxLine::setTimeout(uint32_t timeoutMs) {
    m_timeoutMs = timeoutMs;
    if (m_handle)
        m_api->setTimeouts(m_handle, timeoutMs, timeoutMs);
}

void Ftd2xxLine::cancel() {}

} // namespace tolvekio
