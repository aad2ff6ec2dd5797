// The station history on a PostgreSQL server the test starts itself (initdb and pg_ctl in a
// temporary folder, as an unprivileged user, on a free port of 127.0.0.1 with trust authentication):
// two stations writing to one server at once, and the command line's history showing both.
#include "history/historystore.h"
#include "tests/common/ports.h"
#include "tests/common/tempdir.h"
#include "tests/history/historytest.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace historytest {
std::vector<std::unique_ptr<QProcess>> startAppenders(const QString& location, const QStringList& stations,
                                                      int count);
void finishAppenders(std::vector<std::unique_ptr<QProcess>>& runs);
void expectWholeRecords(const QList<history::Record>& records, const QStringList& stations, int perStation);
} // namespace historytest

using namespace historytest;

namespace {

const QString kBin = TOLVEK_POSTGRES_BIN;

// One server for the suite. The server refuses to run as root: a root test runs it as an existing
// unprivileged user, who owns its folder.
class PostgresServer {
public:
    PostgresServer() : m_dir("tolvek-pg") {
        if (::geteuid() == 0) {
            for (const char* name : {"postgres", "nobody"}) {
                if (const passwd* user = ::getpwnam(name)) {
                    m_user = name;
                    if (::chown(m_dir.path.c_str(), user->pw_uid, user->pw_gid) != 0)
                        m_problem = "cannot give the server's folder to " + QString(name);
                    break;
                }
            }
            if (m_user.isEmpty())
                m_problem = "no unprivileged user (postgres, nobody) to run the server as";
        }
        if (!m_problem.isEmpty())
            return;
        m_port = testsupport::closedPort();
        const QString data = QString::fromStdString(m_dir.file("data"));
        QString out;
        if (!run(kBin + "/initdb", {"-D", data, "-U", "tolvek", "--auth=trust", "-E", "UTF8", "--no-sync"},
                 out)) {
            m_problem = "initdb failed: " + out;
            return;
        }
        // pg_ctl -w returns once the server accepts connections.
        if (!run(kBin + "/pg_ctl",
                 {"-D", data, "-l", QString::fromStdString(m_dir.file("server.log")), "-w", "-t", "60", "-o",
                  QString("-c listen_addresses=127.0.0.1 -p %1 -k %2 -c fsync=off")
                      .arg(m_port)
                      .arg(QString::fromStdString(m_dir.path)),
                  "start"},
                 out)) {
            m_problem = "the server did not start: " + out;
            return;
        }
        m_running = true;
    }
    ~PostgresServer() {
        if (m_running) {
            QString out;
            run(kBin + "/pg_ctl",
                {"-D", QString::fromStdString(m_dir.file("data")), "-m", "immediate", "-w", "stop"}, out);
        }
    }

    QString problem() const { return m_problem; }
    QString url(const QString& password = QString()) const {
        return QString("postgresql://tolvek%1@127.0.0.1:%2/postgres")
            .arg(password.isEmpty() ? QString() : ":" + password)
            .arg(m_port);
    }

private:
    bool run(const QString& program, const QStringList& args, QString& out) const {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.setWorkingDirectory(QString::fromStdString(m_dir.path));
        if (m_user.isEmpty())
            p.start(program, args);
        else
            p.start("runuser", QStringList{"-u", m_user, "--", program} + args);
        const bool ended = p.waitForFinished(120000);
        out = QString::fromLocal8Bit(p.readAll());
        return ended && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    testsupport::TempDir m_dir;
    QString m_user;
    QString m_problem;
    uint16_t m_port = 0;
    bool m_running = false;
};

class PostgresHistoryTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (QFileInfo::exists(kBin + "/initdb"))
            server = new PostgresServer;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (!server)
            GTEST_SKIP() << "PostgreSQL's server is not installed (" << kBin.toStdString()
                         << "/initdb): scripts/setup installs the postgresql package";
        ASSERT_TRUE(server->problem().isEmpty()) << server->problem().toStdString();
    }
    static PostgresServer* server;
};

PostgresServer* PostgresHistoryTest::server = nullptr;

} // namespace

// Two stations open the new server's history at once (one makes the schema, the other waits for it)
// and append; each sees the other's records, and so does tolvek-upgrade-cli history.
TEST_F(PostgresHistoryTest, TwoStationsWriteToOneServerAndHistoryShowsBoth) {
    constexpr int kRecords = 60;
    const QStringList stations{"bench-1", "bench-2"};
    std::vector<std::unique_ptr<QProcess>> runs;
    // One station gives a password in its URL (the server trusts it anyway): it works and is not shown.
    for (const auto& [i, location] :
         std::vector<std::pair<int, QString>>{{0, server->url()}, {1, server->url("not-shown")}}) {
        auto p = std::make_unique<QProcess>();
        p->start(TOLVEK_APPENDER_EXE, {location, stations[i], QString::number(i), QString::number(kRecords)});
        runs.push_back(std::move(p));
    }
    finishAppenders(runs);

    const history::HistoryStore store(server->url("not-shown"));
    EXPECT_TRUE(store.isPostgres());
    EXPECT_EQ(store.location(), server->url());
    expectWholeRecords(store.records(), stations, kRecords);
    const history::Record one = sampleRecord("bench-2", 7, 1);
    EXPECT_EQ(store.lastVersions(one.before.mac)[1].version, "2.1.3");

    QProcess cli;
    cli.start(TOLVEK_CLI_EXE, {"history", "--history", server->url(), "--json"});
    ASSERT_TRUE(cli.waitForFinished(60000));
    ASSERT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
    const QJsonArray listed = QJsonDocument::fromJson(cli.readAllStandardOutput()).array();
    ASSERT_EQ(listed.size(), 2 * kRecords);
    QSet<QString> seen;
    for (const QJsonValue& record : listed)
        seen.insert(record.toObject()["station"].toString());
    EXPECT_EQ(seen, (QSet<QString>{"bench-1", "bench-2"}));
    // One unit of the second station, by its MAC.
    cli.start(TOLVEK_CLI_EXE, {"history", "--history", server->url(), "--json", "--unit", one.before.mac});
    ASSERT_TRUE(cli.waitForFinished(60000));
    const QJsonArray mine = QJsonDocument::fromJson(cli.readAllStandardOutput()).array();
    ASSERT_EQ(mine.size(), 1);
    EXPECT_EQ(mine[0].toObject()["station"].toString(), "bench-2");
    EXPECT_EQ(mine[0].toObject()["unit"].toObject()["mac"].toString(), one.before.mac);
}
