// The rate and the time left of an upgrade's writing, on a clock the test moves, and their words.
#include "tasks/transferrate.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

const TransferRate::Clock::time_point kStart{};

} // namespace

TEST(TransferRate, AveragesFromTheFirstCountAndSaysTheTimeLeft) {
    TransferRate rate;
    rate.update(0, 300 * 1024, kStart);
    EXPECT_EQ(rate.text(), "0 % — 0.0 of 300.0 KiB");
    // Too early to say a rate.
    rate.update(10 * 1024, 300 * 1024, kStart + 100ms);
    EXPECT_LT(rate.bytesPerSecond(), 0);
    EXPECT_EQ(rate.text(), "3 % — 10.0 of 300.0 KiB");
    rate.update(100 * 1024, 300 * 1024, kStart + 10s);
    EXPECT_DOUBLE_EQ(rate.bytesPerSecond(), 10 * 1024);
    EXPECT_DOUBLE_EQ(rate.secondsLeft(), 20);
    EXPECT_EQ(rate.text(), "33 % — 100.0 of 300.0 KiB, 10.0 KiB/s, 0:20 left");

    // A smaller count is the next run: the clock starts again from it.
    rate.update(0, 3 * 1024 * 1024, kStart + 60s);
    EXPECT_LT(rate.bytesPerSecond(), 0);
    rate.update(1363149, 3250585, kStart + 60s + 148s);
    EXPECT_EQ(rate.text(), "41 % — 1.3 of 3.1 MiB, 9.0 KiB/s, 3:25 left");
}

TEST(TransferRate, WordsForRatesTimesAndAmounts) {
    const struct {
        double rate;
        const char* text;
    } rates[] = {
        {500, "500 B/s"}, {2048, "2.0 KiB/s"}, {9420, "9.2 KiB/s"}, {3.5 * 1024 * 1024, "3.5 MiB/s"}};
    for (const auto& r : rates)
        EXPECT_EQ(rateText(r.rate), r.text) << r.rate;
    EXPECT_EQ(timeLeftText(200), "3:20 left");
    EXPECT_EQ(timeLeftText(0.4), "0:00 left");
    EXPECT_EQ(timeLeftText(65.5), "1:06 left");
    EXPECT_EQ(bytesOfText(300, 900), "300 of 900 B");
    EXPECT_EQ(bytesOfText(0, 0), "0 of 0 B");
    EXPECT_EQ(bytesOfText(1536, 4096), "1.5 of 4.0 KiB");
}
