#pragma once
// How fast an upgrade writes and how long it still needs, from its byte events (done of total), and
// the words both front ends show it in: the command line's progress bar and the window's.

#include <QString>
#include <QtGlobal>

#include <chrono>

class TransferRate {
public:
    using Clock = std::chrono::steady_clock;

    // `done` of `total` bytes at `now`. The first count starts the clock; a count below the last one
    // (the next run) starts it again.
    void update(qint64 done, qint64 total, Clock::time_point now = Clock::now());

    qint64 done() const { return m_done; }
    qint64 total() const { return m_total; }
    // 0 to 100; 0 while the total is unknown.
    int percent() const;
    // Average since the clock started; negative until it has run long enough to say (kSettleMs)
    // and bytes have moved.
    double bytesPerSecond() const;
    // At that rate; negative while the rate is unknown.
    double secondsLeft() const;

    // "42 % — 1.3 of 3.1 MiB, 9.2 KiB/s, 3:20 left"; the rate and the time left once known.
    QString text() const;

    static constexpr int kSettleMs = 200;

private:
    bool m_started = false;
    Clock::time_point m_start;
    Clock::time_point m_last;
    qint64 m_startDone = 0;
    qint64 m_done = 0;
    qint64 m_total = 0;
};

// "500 B/s", "9.2 KiB/s", "1.4 MiB/s".
QString rateText(double bytesPerSecond);
// "3:20 left" (minutes and seconds, rounded).
QString timeLeftText(double seconds);
// "1.3 of 3.1 MiB", "300 of 900 B": both in the unit of the total.
QString bytesOfText(qint64 done, qint64 total);
