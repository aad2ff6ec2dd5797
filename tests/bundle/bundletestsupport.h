#pragma once
// Shared pieces of the bundle tests: a temporary folder, the log as the operator would read it,
// and byte access to archives.

#include "devsim/bundlewriter.h"
#include "tests/common/printers.h"

#include <QByteArray>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

std::vector<uint8_t> bytesOf(const std::string& text);
QByteArray qbytes(const std::vector<uint8_t>& bytes);

QByteArray readAll(const QString& path);
void writeAll(const QString& path, const QByteArray& data);

// Sends the log to a fresh file; lines() returns the messages logged since, without tick counts.
class LogCapture {
public:
    LogCapture();
    QStringList lines() const;
    bool contains(const QString& line) const { return lines().contains(line); }

private:
    QTemporaryDir m_dir;
};

// A test with its own folder, a log capture and a writer helper.
class BundleTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return m_dir.filePath(name); }
    // Writes the bundle to `name` in the test folder and returns its path.
    QString write(const devsim::BundleWriter& writer, const QString& name = "bundle.fw");
    // A bundle whose manifest.xml is `manifest` verbatim, plus optional members.
    QString withManifest(const std::string& manifest,
                         const std::vector<std::pair<std::string, std::string>>& members = {});

    QTemporaryDir m_dir;
    LogCapture log;
};

// Central-directory facts of one member, and patches that keep the archive otherwise intact.
struct ZipEntry {
    size_t centralOffset = 0; // of the central directory record
    size_t localOffset = 0;   // of the local header
    size_t dataOffset = 0;    // of the member's (compressed) data
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint16_t method = 0;
};
ZipEntry findEntry(const QByteArray& zip, const std::string& name);
// Rewrites the sizes in the central record (and the local header when `local` is true).
void patchSizes(QByteArray& zip, const ZipEntry& entry, uint32_t compressed, uint32_t uncompressed,
                bool local);
