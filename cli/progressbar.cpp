/*
 * Feeds each byte count to the rate meter and prints only when the whole percentage has moved.
 * m_drawn tells clear() and finish() whether a bar is on the screen, so calling either again, or
 * finishing from the destructor, prints nothing more.
 */
#include "cli/progressbar.h"

#include <unistd.h>

#include <algorithm>
#include <string>

namespace {
constexpr int kBarWidth = 30;
} // namespace

ProgressBar::ProgressBar(bool enabled) : m_enabled(enabled && ::isatty(STDERR_FILENO)) {}

ProgressBar::~ProgressBar() { finish(); }

std::string ProgressBar::render(int percent, double bytesPerSecond, double secondsLeft, int width) {
    percent = std::clamp(percent, 0, 100);
    // Rounds down: with 30 cells, 50 percent fills 15 and 99 percent fills 29, so the last cell
    // waits for 100.
    const int filled = percent * width / 100;
    std::string line = "[" + std::string(static_cast<size_t>(filled), '#') +
                       std::string(static_cast<size_t>(width - filled), '.') + "] ";
    char text[16];
    std::snprintf(text, sizeof text, "%3d%%", percent);
    line += text;
    if (bytesPerSecond > 0)
        line += "  " + rateText(bytesPerSecond).toStdString();
    if (secondsLeft >= 0)
        line += "  " + timeLeftText(secondsLeft).toStdString();
    return line;
}

void ProgressBar::update(qint64 done, qint64 total) {
    if (!m_enabled)
        return;
    m_rate.update(done, total);
    const int percent = m_rate.percent();
    if (percent == m_last)
        return;
    m_last = percent;
    std::fprintf(stderr, "\r%s\x1b[K",
                 render(percent, m_rate.bytesPerSecond(), m_rate.secondsLeft(), kBarWidth).c_str());
    std::fflush(stderr);
    m_drawn = true;
}

void ProgressBar::clear() {
    if (m_drawn) {
        std::fprintf(stderr, "\r\x1b[K");
        std::fflush(stderr);
        m_drawn = false;
        // Forgets the percentage as well, or an update at the same value would return early and
        // leave the line empty.
        m_last = -1;
    }
}

void ProgressBar::finish() {
    if (m_drawn) {
        std::fprintf(stderr, "\n");
        std::fflush(stderr);
        m_drawn = false;
    }
}
