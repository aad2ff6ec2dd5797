#pragma once
// A one-line progress bar on standard error, redrawn in place: percentage, bytes per second and the
// time left. Drawn only when standard error is a terminal.

#include "tasks/transferrate.h"

#include <string>

class ProgressBar {
public:
    explicit ProgressBar(bool enabled);
    ~ProgressBar();

    // `done` of `total` bytes written (the upgrade's byte events); redrawn when the percentage moves.
    void update(qint64 done, qint64 total);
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
    TransferRate m_rate;
};
