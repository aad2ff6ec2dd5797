/*
 * Checks how loadStationConfig turns a key=value station file into a StationConfig. Each test
 * writes its text through the fixture and loads that path, then compares fields or, for a bad
 * file, the text of the StationConfigError. Relative paths must resolve against the file's folder,
 * not the working directory.
 */
#include "station/stationconfig.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

class StationConfigTest : public ::testing::Test {
protected:
    // Returns with the file closed: the QFile goes out of scope here and its destructor flushes
    // the bytes, so the loader sees the whole text. A second call replaces the first text at the
    // same path.
    QString write(const QByteArray& text) {
        const QString path = m_dir.filePath("station.conf");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        return path;
    }
    QTemporaryDir m_dir;
};

TEST_F(StationConfigTest, ReadsEveryKey_RelativePathsFromTheFilesFolder) {
    const QString path = write("name=bench-3\nhistory=h/history.sqlite\nstate=/var/tmp/st\ntrust=trust\n"
                               "require-signature=true\nbackup-key=keys/station.pem\n");
    const station::StationConfig config = station::loadStationConfig(path);
    EXPECT_EQ(config.file, QFileInfo(path).absoluteFilePath());
    EXPECT_EQ(config.name, "bench-3");
    EXPECT_EQ(config.history, m_dir.filePath("h/history.sqlite"));
    EXPECT_EQ(config.stateFolder, "/var/tmp/st");
    EXPECT_EQ(config.trustFolder, m_dir.filePath("trust"));
    EXPECT_TRUE(config.requireSignature);
    EXPECT_EQ(config.backupKey, m_dir.filePath("keys/station.pem"));
}

TEST_F(StationConfigTest, AnEmptyFileGivesTheDefaults_AUrlIsKeptAsItIs) {
    station::StationConfig config = station::loadStationConfig(write(""));
    EXPECT_FALSE(config.name.isEmpty());
    EXPECT_FALSE(config.requireSignature);
    EXPECT_TRUE(config.backupKey.isEmpty());
    EXPECT_EQ(config.trustFolder, station::kDefaultTrustFolder);
    // With no state key, the history still follows the state folder: the default file name is
    // joined to whatever stateFolder came out as.
    EXPECT_EQ(config.history, QDir(config.stateFolder).filePath(station::kHistoryFileName));

    config = station::loadStationConfig(write("history=postgresql://db.line/tolvek\n"));
    EXPECT_EQ(config.history, "postgresql://db.line/tolvek");
}

TEST_F(StationConfigTest, RefusesWhatWouldLeaveAStationDifferentFromWhatItsFileSays) {
    struct Case {
        const char* text;
        const char* says;
    };
    // A key inside a section is reported with its section, so policy/require-signature is unknown
    // although require-signature by itself is accepted.
    const Case cases[] = {
        {"require-signatur=true\n", "\"require-signatur\""},
        {"require-signature=maybe\n", "not true or false"},
        {"[policy]\nrequire-signature=true\n", "\"policy/require-signature\""},
        {"trust=\n", "gives trust no value"},
        {"name=\n", "gives name no value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            station::loadStationConfig(write(c.text));
            ADD_FAILURE() << "accepted";
        } catch (const station::StationConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    // A missing file is an error, while an empty one loads with defaults.
    EXPECT_THROW(station::loadStationConfig(m_dir.filePath("absent.conf")), station::StationConfigError);
}

} // namespace
