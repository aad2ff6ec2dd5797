#pragma once
// Whether a device restarted after a reboot request, from evidence rather than from a time window.
// A restarting device says nothing; what shows it is a connection held across the reboot:
//
//  - the device closes or resets the held connection (a restarted device resets an old connection
//    as soon as a probe reaches it; one going down may reset its connections as it does), or
//  - it refuses a new connection (it is down).
//
// Silence proves nothing: a link that drops packets falls silent too. A device that still answers
// an identification on the held connection at the end of the wait did not restart, however long
// it ran on before that. One case needs care: the connection that carried the request closing
// before anything else was sent on it may have taken the request with it, so that close proves
// nothing; a new connection is opened at once instead, and its refusal, or its close later, does.
//
// Used by one thread, right after RpuDriver::reboot() sent the request; the driver's connection is
// replaced when a new one has to be opened. The waits go through the caller's `wait`, so that the
// caller can stop the check.

#include "rpu/rpudriver.h"

#include <chrono>
#include <cstdint>
#include <functional>

class RestartCheck {
public:
    enum class Verdict {
        Restarted,     // proven: the held connection was closed or reset, or a new one refused
        StillRunning,  // the device answered on the held connection at the end of the wait
        RebootRefused, // the device answered the reboot request itself: it did not take it
        Unconfirmed,   // no proof and no answer at the end of the wait: the link stayed silent
        Stopped,       // `wait` reported a stop
    };

    // `wait(ms)` sleeps up to `ms` (0: not at all) and returns false when the caller wants the
    // check to end; it is also asked, with 0, after every look at the device.
    RestartCheck(RpuDriver& driver, std::function<bool(int ms)> wait);

    // Watches the device for `waitMs` after the request, probing the held connection with the
    // identification request about every `probeIntervalMs`, the first probe one interval after the
    // request and the last one at the end of the wait (given up to one more interval to be
    // answered). Returns as soon as a verdict is known; Restarted may come long before the wait is
    // over. Blocks on the device up to the interval at a time, plus a connection attempt's own
    // time-out where one is made. Never throws a line error or a time-out.
    Verdict run(int waitMs, int probeIntervalMs);

    // Operator-independent text of a verdict, for the log.
    static const char* describe(Verdict verdict);

private:
    enum class Held {
        Request, // the connection that carried the reboot request
        New,     // one opened after it
        None,    // none: the next look opens one
    };
    // What one look saw.
    enum class Sign { Answered, Silent, Restarted, RebootRefused, RequestConnectionClosed };

    // Opens a connection if none is held, probes when asked (always on a fresh one) and listens
    // until `untilMs` after the request, returning at the first packet or close.
    Sign look(bool probe, int64_t untilMs);
    int64_t elapsedMs() const;
    bool sleepUntil(int64_t atMs);

    RpuDriver& m_driver;
    std::function<bool(int)> m_wait;
    std::chrono::steady_clock::time_point m_start;
    Held m_held = Held::Request;
    bool m_requestConnectionProbed = false;
};
