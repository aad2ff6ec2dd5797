#pragma once
// What the command-line tests share: a home folder per test that every process uses (so the COM
// links a simulator makes are the ones the front end lists), the front end run to its end, and
// tolvek-devsim processes.

#include "devsim/bundlewriter.h"
#include "tests/common/bytepattern.h"
#include "tests/common/cliprocess.h"
#include "tests/common/printers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace clitest {

using devsim::bundleImage;
using devsim::BundleWriter;
using testbytes::pattern;

using Result = CliResult;

// The remote upgrade's waits after a reboot for simulated devices that are back within a second:
// 100 ms, then up to 60 tries 100 ms apart (--test-reconnect-timing).
const QString kRemoteTiming = "100,100,60";

// Every process of a test shares one home, so the COM links the simulator makes are the ones the
// front end lists and opens.
struct CliTest : testing::Test {
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();

    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        env.insert("HOME", home.path());
        env.insert("XDG_DATA_HOME", home.path() + "/data");
        env.remove("XDG_STATE_HOME"); // the state folder is the one under this home
    }

    QString path(const QString& name) const { return home.filePath(name); }
    // The station's state folder in this home (no station file names another): settings copies,
    // usb.log and the per-run logs in its logs/.
    QString stateDir() const { return home.path() + "/.local/state/tolvek-upgrade"; }
    // The per-run logs, in the order they were last written to.
    QStringList runLogs() const {
        QDir logs(stateDir() + "/logs");
        QFileInfoList files = logs.entryInfoList({"*.log"}, QDir::Files);
        std::stable_sort(files.begin(), files.end(), [](const QFileInfo& a, const QFileInfo& b) {
            return a.lastModified() < b.lastModified();
        });
        QStringList paths;
        for (const QFileInfo& f : files)
            paths << f.absoluteFilePath();
        return paths;
    }
    // The log of the last run that wrote one.
    QString lastRunLog() const {
        const QStringList logs = runLogs();
        EXPECT_FALSE(logs.isEmpty()) << "no run log";
        return logs.isEmpty() ? QString() : logs.last();
    }
    // Where the front end looks for COM links in this home.
    QString comDir() const { return home.path() + "/data/Krenmar/tolvek-upgrade/ports"; }

    Result cli(const QStringList& args) { return runCli(args, env, home.path()); }

    QString writeBundle(const BundleWriter& w, const QString& name = "firmware.fw") {
        std::string error;
        EXPECT_TRUE(w.write(path(name).toStdString(), &error)) << error;
        return path(name);
    }

    BundleWriter model202Bundle(int32_t systemType = 202) {
        BundleWriter w;
        w.setComment("release 7");
        auto fpga = bundleImage("top.rbf", "fpga", 0, pattern(3000, 1));
        fpga.format = "rbf";
        fpga.invariantKey = "fpga_filename";
        fpga.invariantValue = "top.rbf";
        w.addImage(systemType, 0, fpga);
        w.addImage(systemType, 0, bundleImage("app.bin", "mcu", 1, pattern(5000, 2)));
        return w;
    }
};

// A tolvek-devsim process, stopped with SIGTERM at the end of the test.
class Devsim {
public:
    Devsim(const QProcessEnvironment& env, const QStringList& args) {
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(TOLVEK_DEVSIM_EXE, args);
        while (address.isEmpty() && m_process.waitForReadyRead(30000)) {
            while (m_process.canReadLine()) {
                const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                if (line.startsWith("serving "))
                    address = line.mid(8);
            }
        }
        EXPECT_FALSE(address.isEmpty()) << "the simulator announced no address";
    }
    ~Devsim() { stop(); }
    void stop() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(30000))
                m_process.kill();
        }
    }
    // Stops it and returns what it printed after its address (with --dump, the device at exit).
    QString stopAndRead() {
        stop();
        return QString::fromUtf8(m_process.readAllStandardOutput());
    }
    // Ends it at once: a simulator that sleeps before its answers would take that long to stop.
    void kill() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(30000);
        }
    }
    QString address;

private:
    QProcess m_process;
};

// Requests in tolvek-devsim's --dump-requests list that change what the device stores: buffer
// writes (03 MM 01), stores (03 MM 03), erases (03 MM 05) and the secure stream (21).
inline QStringList storageRequests(const QString& dump) {
    const int at = dump.indexOf("requests: ");
    EXPECT_GE(at, 0) << "no request list in the dump";
    QStringList found;
    static const QRegularExpression change("^  (03 [0-9a-f]{2} 0[135]|21)\\b");
    for (const QString& line : dump.mid(at).split('\n')) {
        if (change.match(line).hasMatch())
            found << line;
    }
    return found;
}

// Each line of standard output as one JSON object.
inline QList<QJsonObject> parseJsonLines(const QStringList& lines) {
    QList<QJsonObject> out;
    for (const QString& line : lines) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        EXPECT_TRUE(doc.isObject()) << line.toStdString();
        out << doc.object();
    }
    return out;
}

// The same, each line also checked by Python's reader, as a script would (one reader for all lines).
inline QList<QJsonObject> jsonLines(const QStringList& lines) {
    QProcess python;
    python.start("python3", {"-c", "import json, sys\n"
                                   "for line in sys.stdin:\n"
                                   "    assert isinstance(json.loads(line), dict), line\n"});
    python.write((lines.join('\n') + '\n').toUtf8());
    python.closeWriteChannel();
    EXPECT_TRUE(python.waitForFinished(30000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    return parseJsonLines(lines);
}

// What a line says beyond the fields every line carries, which are checked here: the contract's
// name, a UTC time, and the unit's address where one is expected (empty: none).
inline QJsonObject payload(QJsonObject line, const QString& address = QString()) {
    EXPECT_EQ(line.take("schema").toString(), "tolvek-upgrade/1");
    const QString time = line.take("time").toString();
    EXPECT_TRUE(time.endsWith('Z') && QDateTime::fromString(time, Qt::ISODateWithMs).isValid())
        << time.toStdString();
    if (address.isEmpty())
        EXPECT_FALSE(line.contains("address"));
    else
        EXPECT_EQ(line.take("address").toString(), address);
    return line;
}

} // namespace clitest
