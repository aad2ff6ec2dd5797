#pragma once
// Runs tolvek-upgrade-cli as an operator's script would, with an environment of the test's
// choosing, and writes the standard upgrade bundle the end-to-end tests upload. The test
// executable defines TOLVEK_CLI_EXE as the path of the front end it was built with.

#include "devsim/bundlewriter.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <string>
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
    r.out = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// An FPGA image for the SFS medium and an application for the CodeA medium of a model 202.
inline void writeUpgradeBundle(const std::string& path, int32_t systemType) {
    auto bytes = [](size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
        return v;
    };
    devsim::BundleWriter w;
    auto fpga = devsim::bundleImage("top.rbf", "fpga", 0, bytes(3000, 1));
    fpga.format = "rbf";
    fpga.invariantKey = "fpga_filename";
    fpga.invariantValue = "top.rbf";
    w.addImage(systemType, 0, fpga);
    w.addImage(systemType, 0, devsim::bundleImage("app.bin", "mcu", 1, bytes(5000, 2)));
    std::string error;
    EXPECT_TRUE(w.write(path, &error)) << error;
}

} // namespace clitest
