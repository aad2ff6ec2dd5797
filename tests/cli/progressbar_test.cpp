/*
 * Checks the exact text of a ten-cell progress bar for ordinary, unknown and out-of-range values.
 */
#include "cli/progressbar.h"

#include <gtest/gtest.h>

TEST(ProgressBar, ShowsPercentRateAndTimeLeft) {
    struct Case {
        int percent;
        double rate, left;
        const char* text;
    };
    // 37 percent fills three cells and 65 seconds reads 1:05; a rate and time of -1 are left out.
    for (const Case& c : {Case{37, 2048, 65, "[###.......]  37%  2.0 KiB/s  1:05 left"},
                          Case{0, -1, -1, "[..........]   0%"},
                          Case{100, 500, 0, "[##########] 100%  500 B/s  0:00 left"},
                          Case{150, -1, -1, "[##########] 100%"}, // never drawn past the end
                          Case{-5, -1, -1, "[..........]   0%"}})
        EXPECT_EQ(ProgressBar::render(c.percent, c.rate, c.left, 10), c.text) << c.percent;
}
