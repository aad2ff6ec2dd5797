// The entry point end to end: a real application object and window on the offscreen platform.
#include "app/application.h"
#include "app/mainwindow.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(Application, ClosingTheWindowEndsTheLogWithExitingZero) {
    char tmpl[] = "/tmp/tolvek-app-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    { std::ofstream(dir + "/tolvek-upgrade.log") << "left from an earlier run\n"; }

    char arg0[] = "tolvek-upgrade";
    char* argv[] = {arg0, nullptr};
    QString title;
    testing::internal::CaptureStdout();
    const int code = runApplication(1, argv, [&](MainWindow& window) {
        title = window.windowTitle();
        QTimer::singleShot(0, &window, [&window] { window.close(); });
    });
    testing::internal::GetCapturedStdout();
    fs::current_path(previous);

    EXPECT_EQ(code, 0);
    EXPECT_EQ(title.toStdString(), "Tolvek-upgrade 3.2.2");
    std::ifstream in(dir + "/tolvek-upgrade.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(line.find(" -> ") == std::string::npos ? 0 : line.find(" -> ") + 4));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Log started");
    EXPECT_EQ(lines.back(), "Exiting: 0");
    fs::remove_all(dir);
}
