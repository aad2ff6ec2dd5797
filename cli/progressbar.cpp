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
    const int filled = percent * width / 100;
    std::string line = "[" + std::string(static_cast<size_t>(filled), '#') +
                       std::string(static_cast<size_t>(width - filled), '.') + "] ";
    char text[96];
    std::snprintf(text, sizeof text, "%3d%%", percent);
    line += text;
    if (bytesPerSecond > 0) {
        if (bytesPerSecond >= 1024)
            std::snprintf(text, sizeof text, "  %.1f KiB/s", bytesPerSecond / 1024);
        else
            std::snprintf(text, sizeof text, "  %.0f B/s", bytesPerSecond);
        line += text;
    }
    if (secondsLeft >= 0) {
        const long s = static_cast<long>(secondsLeft + 0.5);
        std::snprintf(text, sizeof text, "  %ld:%02ld left", s / 60, s % 60);
        line += text;
    }
    return line;
}

void ProgressBar::update(int percent, long long totalBytes) {
    if (!m_enabled || percent == m_last)
        return;
    m_last = percent;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    double rate = -1, left = -1;
    if (elapsed > 0.2 && percent > 0) {
        if (totalBytes > 0)
            rate = static_cast<double>(totalBytes) * percent / 100.0 / elapsed;
        left = elapsed * (100 - percent) / percent;
    }
    std::fprintf(stderr, "\r%s\x1b[K", render(percent, rate, left, kBarWidth).c_str());
    std::fflush(stderr);
    m_drawn = true;
}

void ProgressBar::clear() {
    if (m_drawn) {
        std::fprintf(stderr, "\r\x1b[K");
        std::fflush(stderr);
        m_drawn = false;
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
