#include "rpu/restartcheck.h"

#include "log/log.h"

#include <algorithm>

RestartCheck::RestartCheck(RpuDriver& driver, std::function<bool(int)> wait)
    : m_driver(driver), m_wait(std::move(wait)) {}

int64_t RestartCheck::elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start)
        .count();
}

bool RestartCheck::sleepUntil(int64_t atMs) {
    const int64_t left = atMs - elapsedMs();
    return m_wait(left > 0 ? static_cast<int>(left) : 0);
}

RestartCheck::Verdict RestartCheck::run(int waitMs, int probeIntervalMs) {
    const int64_t wait = std::max(0, waitMs);
    const int64_t interval = std::max(1, probeIntervalMs);
    m_start = std::chrono::steady_clock::now();
    m_held = Held::Request;
    m_requestConnectionProbed = false;
    // Round 0 only listens on the request's connection, so that an answer to the request, or a
    // close the request itself caused, is never taken for what a probe brought about.
    for (int64_t round = 0;;) {
        const bool last = round > 0 && round * interval >= wait;
        const int64_t at = std::min(round * interval, wait);
        if (!sleepUntil(at))
            return Verdict::Stopped;
        const int64_t until = last ? at + interval : std::min((round + 1) * interval, wait);
        const Sign sign = look(round > 0, until);
        // A stop cancels the channel, which then reads as closed: ask before believing the look.
        if (!m_wait(0))
            return Verdict::Stopped;
        switch (sign) {
        case Sign::Restarted:
            return Verdict::Restarted;
        case Sign::RebootRefused:
            return Verdict::RebootRefused;
        case Sign::RequestConnectionClosed:
            continue; // the same round again, on a new connection opened at once
        case Sign::Answered:
            if (last)
                return Verdict::StillRunning;
            break;
        case Sign::Silent:
            if (last)
                return Verdict::Unconfirmed;
            break;
        }
        ++round;
    }
}

RestartCheck::Sign RestartCheck::look(bool probe, int64_t untilMs) {
    if (m_held == Held::None) {
        switch (m_driver.openConnection()) {
        case RpuDriver::ConnectResult::Refused:
            logMessage(LOG_INFO,
                       "RestartCheck: a new connection was refused after %lld ms: the device is down",
                       static_cast<long long>(elapsedMs()));
            return Sign::Restarted;
        case RpuDriver::ConnectResult::NoAnswer:
            logMessage(LOG_INFO, "RestartCheck: nobody answered a new connection");
            return Sign::Silent;
        case RpuDriver::ConnectResult::Opened:
            m_held = Held::New;
            break;
        }
        probe = true; // the device took the connection: ask it at once
    }
    const bool onRequest = m_held == Held::Request;
    const int64_t listen = std::max<int64_t>(untilMs - elapsedMs(), 0);
    uint32_t command = 0;
    bool sent = false;
    const RpuDriver::LineEvent event =
        m_driver.watchConnection(probe, static_cast<uint32_t>(listen), &command, &sent);
    if (onRequest && sent)
        m_requestConnectionProbed = true;
    switch (event) {
    case RpuDriver::LineEvent::Packet:
        // Before a probe only the request itself can have been answered, and its only answer is a
        // refusal; after one, anything but an identification is that refusal come late.
        if (onRequest && (!m_requestConnectionProbed || command != kRpuCmdIdentify)) {
            logMessage(LOG_WARNING,
                       "RestartCheck: the device answered the reboot request (%02x): it did not take it",
                       command);
            return Sign::RebootRefused;
        }
        logMessage(LOG_DEBUG, "RestartCheck: the device still answers after %lld ms",
                   static_cast<long long>(elapsedMs()));
        return Sign::Answered;
    case RpuDriver::LineEvent::Closed:
        m_held = Held::None;
        if (onRequest && !m_requestConnectionProbed) {
            logMessage(LOG_INFO,
                       "RestartCheck: the connection that carried the request closed before a probe; "
                       "opening a new one");
            return Sign::RequestConnectionClosed;
        }
        logMessage(LOG_INFO,
                   "RestartCheck: the device closed the held connection after %lld ms: it restarted",
                   static_cast<long long>(elapsedMs()));
        return Sign::Restarted;
    case RpuDriver::LineEvent::Silent:
        return Sign::Silent;
    }
    return Sign::Silent;
}

const char* RestartCheck::describe(Verdict verdict) {
    switch (verdict) {
    case Verdict::Restarted:
        return "restarted";
    case Verdict::StillRunning:
        return "still answering at the end of the wait";
    case Verdict::RebootRefused:
        return "the reboot request was refused";
    case Verdict::Unconfirmed:
        return "no sign of a restart and no answer: the link stayed silent";
    case Verdict::Stopped:
        return "stopped";
    }
    return "unknown";
}
