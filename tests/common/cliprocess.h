#pragma once
// Runs tolvek-upgrade-cli as an operator's script would, with an environment of the test's
// choosing, and writes the standard upgrade bundle the end-to-end tests upload. The test
// executable defines TOLVEK_CLI_EXE as the path of the front end it was built with.

#include "devsim/bundlewriter.h"
#include "tests/common/bytepattern.h"
#include "tests/common/clievents.h"
#include "tests/common/jsonlines.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace clitest {

struct CliResult {
    int code = -1;
    QStringList out; // standard output, line by line
    QString err;
};

inline CliResult runCli(const QStringList& args, const QProcessEnvironment& env, const QString& workDir) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(workDir);
    p.start(TOLVEK_CLI_EXE, args);
    EXPECT_TRUE(p.waitForFinished(180000)) << args.join(' ').toStdString();
    CliResult r;
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    const QByteArray out = p.readAllStandardOutput();
    recordJsonLines(out);
    r.out = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// tolvek-upgrade-cli running in the background with "--log LOG" added, so a test can act while it
// is at a given step: a phase of the upgrade (with --json among the arguments), or, before there is
// one, a step the log names before the tool takes it.
class BackgroundCli {
public:
    BackgroundCli(QStringList args, const QProcessEnvironment& env, const QString& workDir,
                  const QString& log)
        : m_log(log), m_events(m_process) {
        args << "--log" << log;
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(workDir);
        m_process.start(TOLVEK_CLI_EXE, args);
        EXPECT_TRUE(m_process.waitForStarted(30000));
    }
    ~BackgroundCli() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(30000);
        }
    }

    // Whether a line of the log contains `text`, looked at until it does or the tool ended (a
    // generous safety net bounds the wait; the step normally comes within a second).
    bool logged(const QString& text) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            QFile file(m_log);
            if (file.open(QIODevice::ReadOnly) && QString::fromUtf8(file.readAll()).contains(text))
                return true;
            if (m_process.state() == QProcess::NotRunning || std::chrono::steady_clock::now() > limit)
                return false;
            // Takes in what the tool printed meanwhile, so a full pipe never holds it up.
            if (!m_process.waitForReadyRead(5))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Ends the tool at once (SIGKILL), as a crash or a pulled plug would.
    void kill() {
        m_process.kill();
        m_process.waitForFinished(30000);
    }

    // The process id of the running tool.
    qint64 pid() const { return m_process.processId(); }

    // Whether the tool reported entering `phase` before it ended (the run needs --json).
    bool reachedPhase(UpgradePhase phase) { return m_events.waitForPhase(phase); }

    // Waits for the end (a safety net of three minutes) and returns what it printed.
    CliResult finish() {
        EXPECT_TRUE(m_process.waitForFinished(180000));
        CliResult r;
        r.code = m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
        m_events.readAvailable();
        r.out = m_events.output().split('\n', Qt::SkipEmptyParts);
        r.err = QString::fromUtf8(m_process.readAllStandardError());
        return r;
    }

private:
    QString m_log;
    QProcess m_process;
    CliEvents m_events; // reads standard output; after m_process, which it reads from
};

// An FPGA image for the SFS medium and an application for the CodeA medium of a model 202.
inline void writeUpgradeBundle(const std::string& path, int32_t systemType) {
    devsim::BundleWriter w;
    auto fpga = devsim::bundleImage("top.rbf", "fpga", 0, testbytes::pattern(3000, 1));
    fpga.format = "rbf";
    fpga.invariantKey = "fpga_filename";
    fpga.invariantValue = "top.rbf";
    w.addImage(systemType, 0, fpga);
    w.addImage(systemType, 0, devsim::bundleImage("app.bin", "mcu", 1, testbytes::pattern(5000, 2)));
    std::string error;
    EXPECT_TRUE(w.write(path, &error)) << error;
}

} // namespace clitest
