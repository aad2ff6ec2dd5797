/*
 * Turns successive byte counts into a percentage, an average rate and an estimate of the time
 * left, and puts them into words. update() stores a starting sample and the latest one; the
 * getters work from these alone and never read the clock, so the figures stand still between
 * updates.
 */
#include "tasks/transferrate.h"

#include <algorithm>

namespace {

constexpr double kKiB = 1024.0;
constexpr double kMiB = 1024.0 * 1024.0;

} // namespace

void TransferRate::update(qint64 done, qint64 total, Clock::time_point now) {
    if (!m_started || done < m_done) {
        m_started = true;
        m_start = now;
        // Bytes already done when the clock starts are the baseline, so they don't count as speed.
        m_startDone = done;
    }
    m_last = now;
    m_done = done;
    m_total = total;
}

int TransferRate::percent() const {
    if (m_total <= 0)
        return 0;
    // Multiplying first keeps the fraction: 1 of 3 gives 100 / 3 = 33, where dividing first would
    // give 0.
    return static_cast<int>(std::clamp<qint64>(m_done * 100 / m_total, 0, 100));
}

double TransferRate::bytesPerSecond() const {
    const double seconds = std::chrono::duration<double>(m_last - m_start).count();
    // Returning before the settling time has passed also keeps the division below away from zero
    // seconds.
    if (!m_started || seconds * 1000 < kSettleMs || m_done <= m_startDone)
        return -1;
    return static_cast<double>(m_done - m_startDone) / seconds;
}

double TransferRate::secondsLeft() const {
    const double rate = bytesPerSecond();
    if (rate <= 0)
        return -1;
    return static_cast<double>(std::max<qint64>(m_total - m_done, 0)) / rate;
}

QString TransferRate::text() const {
    QString text = QString("%1 % — %2").arg(percent()).arg(bytesOfText(m_done, m_total));
    const double rate = bytesPerSecond();
    if (rate > 0)
        text += ", " + rateText(rate) + ", " + timeLeftText(secondsLeft());
    return text;
}

QString rateText(double bytesPerSecond) {
    if (bytesPerSecond >= kMiB)
        return QString("%1 MiB/s").arg(bytesPerSecond / kMiB, 0, 'f', 1);
    if (bytesPerSecond >= kKiB)
        return QString("%1 KiB/s").arg(bytesPerSecond / kKiB, 0, 'f', 1);
    return QString("%1 B/s").arg(bytesPerSecond, 0, 'f', 0);
}

QString timeLeftText(double seconds) {
    // Adding 0.5 before truncating rounds to the nearest second: 199.6 becomes 200, shown as "3:20
    // left".
    const long s = static_cast<long>(std::max(seconds, 0.0) + 0.5);
    return QString("%1:%2 left").arg(s / 60).arg(s % 60, 2, 10, QChar('0'));
}

QString bytesOfText(qint64 done, qint64 total) {
    if (total >= kMiB)
        return QString("%1 of %2 MiB").arg(done / kMiB, 0, 'f', 1).arg(total / kMiB, 0, 'f', 1);
    if (total >= kKiB)
        return QString("%1 of %2 KiB").arg(done / kKiB, 0, 'f', 1).arg(total / kKiB, 0, 'f', 1);
    return QString("%1 of %2 B").arg(done).arg(total);
}
