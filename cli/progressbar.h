#pragma once
// A one-line progress bar on standard error, redrawn in place: percentage, bytes per second and the
// time left. Drawn only when standard error is a terminal.

#include <chrono>
#include <cstdio>
#include <string>

class ProgressBar {
public:
    explicit ProgressBar(bool enabled);
    ~ProgressBar();

    // `percent` of `totalBytes` done (totalBytes 0 when unknown: no rate, no time left).
    void update(int percent, long long totalBytes);
    // Erases the bar so a message can be printed; the next update draws it again.
    void clear();
    // Ends the line so later output starts on a fresh one.
    void finish();

    // The text of one bar (exposed for tests).
    static std::string render(int percent, double bytesPerSecond, double secondsLeft, int width);

private:
    bool m_enabled;
    bool m_drawn = false;
    int m_last = -1;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};
