// The entry point: the log around the window's life, and the two options answered without a window.
#include "tests/app/windowtest.h"

#include "app/application.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>

using namespace windowtest;

namespace {

using Application = WindowTest;

} // namespace

// The line written beforehand shows that a run starts its log afresh: if the program appended, the
// first line would be the old one and not "Log started".
TEST_F(Application, ClosingTheWindowEndsTheLogWithExitingZero) {
    { std::ofstream(logPath()) << "left from an earlier run\n"; }
    QString title;
    const int code = runMainWindow([&](MainWindow& window) {
        title = window.windowTitle();
        // Closing waits for the event loop's next turn, so the window goes down through the
        // running loop and not from inside this callback.
        QTimer::singleShot(0, &window, [&window] { window.close(); });
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(title, "Tolvek-upgrade 3.2.2");
    const std::vector<std::string> lines = logLines(logPath());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Log started");
    EXPECT_EQ(lines.back(), "Exiting: 0");
}

TEST_F(Application, HelpAndVersionAnswerWithoutADisplay) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // main() gives this process an offscreen platform when none is set, and a child would inherit
    // it. Without all three variables the child has no display to fall back on.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
    const struct {
        const char* option;
        // A part of the output is enough: the text for --help must mention --version, and the text
        // for -h must mention --help.
        const char* expected;
    } cases[] = {{"--version", "tolvek-upgrade 3.2.2\n"}, {"--help", "--version"}, {"-h", "--help"}};
    QDir().mkpath(path("elsewhere"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        QProcess p;
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(path("elsewhere"));
        p.start(TOLVEK_UPGRADE_EXE, {c.option});
        ASSERT_TRUE(p.waitForFinished(30000));
        // An exit code means something only after a normal exit, so a crash is ruled out first.
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
        EXPECT_TRUE(QString::fromUtf8(p.readAllStandardOutput()).contains(c.expected));
    }
    EXPECT_FALSE(QFileInfo::exists(path("elsewhere/tolvek-upgrade.log")))
        << "the log is for the window's runs";
}

TEST_F(Application, UnknownOptionIsAUsageError) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With a platform that needs no display, a failure can be put down to the option and not to a
    // missing screen.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(home.path());
    p.start(TOLVEK_UPGRADE_EXE, {"--frobnicate"});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(p.readAllStandardError()).contains("frobnicate"));
}

TEST_F(Application, DesktopStartKeepsTheLogInTheStateFolderAndATerminalStartInTheWorkingFolder) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", path("home"));
    env.insert("XDG_CONFIG_HOME", path("config"));
    env.insert("XDG_DATA_HOME", path("data"));
    const QString stateLog = path("home/.local/state/tolvek-upgrade/tolvek-upgrade.log");
    // A case names the log that must appear and the one that must not, so the second case is the
    // first with the two paths swapped.
    const struct {
        QStringList arguments;
        QString log, notLog;
    } cases[] = {{{"--desktop"}, stateLog, path("elsewhere/tolvek-upgrade.log")},
                 {{}, path("elsewhere/tolvek-upgrade.log"), stateLog}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        // Both folders are emptied for each case. The log the first case leaves under home is the
        // very file the second case must not find.
        QDir(path("elsewhere")).removeRecursively();
        QDir(path("home")).removeRecursively();
        QDir().mkpath(path("elsewhere"));
        QDir().mkpath(path("home"));
        QProcess p;
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(path("elsewhere"));
        p.start(TOLVEK_UPGRADE_EXE, c.arguments);
        ASSERT_TRUE(p.waitForStarted(30000));
        // The program keeps running with its window open, so the file is read again from the start
        // on each try until the start message is in it.
        EXPECT_TRUE(waitUntil([&] {
            std::ifstream in(c.log.toStdString());
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return text.find("3.2.2 started") != std::string::npos;
        })) << c.log.toStdString();
        // The child is stopped before the other log is looked for, so one written late or while
        // closing would still be noticed.
        p.terminate();
        p.waitForFinished(30000);
        EXPECT_FALSE(QFileInfo::exists(c.notLog));
    }

    // The option is in the help the manual page is made from.
    QProcess help;
    help.setProcessEnvironment(env);
    help.start(TOLVEK_UPGRADE_EXE, {"--help"});
    ASSERT_TRUE(help.waitForFinished(30000));
    EXPECT_TRUE(QString::fromUtf8(help.readAllStandardOutput()).contains("--desktop"));
}
