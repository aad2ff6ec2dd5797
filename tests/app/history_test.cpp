// Device > History... with a real window: the records of the window's own operations and of the
// command line's on one station history, filtered by the connected unit by default, all of them
// without a connection, and their export to CSV.
#include "tests/app/windowtest.h"

#include "app/historydialog.h"
#include "devsim/bootloadersim.h"
#include "devsim/simpresets.h"
#include "devsim/simserver.h"
#include "history/historystore.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QProcess>
#include <QPushButton>
#include <QSysInfo>
#include <QTableWidget>

using namespace windowtest;

namespace {

// Puts one simulated bootloader and one station configuration behind each test. The windows get
// the history file through setStation() and the command line gets it as an argument, so the
// records of both meet in a single file under path().
struct WindowHistory : WindowTest {
    std::shared_ptr<devsim::BootloaderSim> device = devsim::BootloaderSim::preset(202);
    std::unique_ptr<devsim::SimServer> server;
    std::string port;
    station::StationConfig station;

    void SetUp() override {
        WindowTest::SetUp();
        server = std::make_unique<devsim::SimServer>(device, devsim::FaultPlan());
        port = server->servePty(171, comDir());
        station.name = "bench-window";
        station.history = path("history.sqlite");
    }

    // Waits for either outcome, so a refused attempt ends at its message box instead of running
    // into the time limit; the last check then turns that case into false. No box may be pending
    // on entry, or the wait ends at once and the result is false.
    bool connectBootloader(MainWindow& w) {
        auto* list = widget<QComboBox>(w, "cb_deviceList");
        list->setCurrentIndex(list->findText(QString::fromStdString(port)));
        widget<QPushButton>(w, "b_connect")->click();
        return waitUntil(
                   [&] { return pane(w).contains("Connection established") || !answerer.boxes.empty(); }) &&
               answerer.boxes.empty();
    }

    // Opens Device > History... and returns its dialog.
    HistoryDialog* openHistory(MainWindow& w) {
        // The action hands nothing back, so the dialog is looked up by its object name until it
        // exists. If it never does, the result is null, which is why the callers assert it before
        // use.
        w.findChild<QAction*>("a_history")->trigger();
        HistoryDialog* dialog = nullptr;
        waitUntil([&] { return (dialog = w.findChild<HistoryDialog*>("d_history")) != nullptr; });
        return dialog;
    }

    // Without a table the list stays empty and the caller's comparison fails instead of crashing.
    // Each row needs an item in this column, since item() gives null for a cell that was never
    // filled.
    static QStringList column(HistoryDialog& dialog, int index) {
        auto* table = dialog.findChild<QTableWidget*>("t_history");
        QStringList cells;
        for (int row = 0; table && row < table->rowCount(); ++row)
            cells << table->item(row, index)->text();
        return cells;
    }
};

} // namespace

TEST_F(WindowHistory, HistoryShowsTheWindowsAndTheCommandLinesRecordsOfTheConnectedUnit) {
    // The command line backs the unit up first, into the same history.
    QProcess cli;
    // No station name is passed, so this record is expected under the machine's host name. The
    // process has to end before the window connects to the same port.
    cli.start(TOLVEK_CLI_EXE, {"backup", QString::fromStdString(port), path("cli.fw"), "--history",
                               station.history, "--log", path("cli.log")});
    ASSERT_TRUE(cli.waitForFinished(60000));
    ASSERT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
    // Another unit, elsewhere on the line.
    {
        // Written after the command line has finished and before the window's backup, so by time
        // it falls between the two. Its unit ends in 00:09, not in the connected one's 00:01, so
        // the filter has to drop it.
        history::Record other;
        other.time = QDateTime::currentDateTimeUtc();
        other.station = "bench-9";
        other.address = "tlmx://10.0.0.9:5000";
        other.before = other.after = {"202/0", "", "02:00:00:00:00:09"};
        other.operation = "upgrade";
        other.outcome = "done";
        history::HistoryStore(station.history).append(other);
    }

    {
        MainWindow window;
        window.setStation(station);
        window.show();
        ASSERT_TRUE(connectBootloader(window));
        // The answer must be in place before the action is triggered, because the file dialog
        // takes it from here.
        answerer.fileChoices = {path("window.fw")};
        window.findChild<QAction*>("a_backUpDevice")->trigger();
        ASSERT_TRUE(waitUntil([&] { return !answerer.boxes.empty(); }));
        ASSERT_EQ(answerer.boxes[0], (Box{"Done", "Backup completed"}));

        HistoryDialog* dialog = openHistory(window);
        ASSERT_TRUE(dialog);
        auto* only = dialog->findChild<QCheckBox*>("c_onlyThisUnit");
        ASSERT_TRUE(only);
        EXPECT_TRUE(only->isChecked());
        EXPECT_TRUE(only->text().contains("00:66:00:ca:00:01")) << only->text().toStdString();
        // Newest first: the window's backup, then the command line's; the other unit is left out.
        EXPECT_EQ(column(*dialog, 1), (QStringList{"bench-window", QSysInfo::machineHostName()}));
        EXPECT_EQ(column(*dialog, 4), (QStringList{"backup", "backup"}));
        EXPECT_EQ(column(*dialog, 5), (QStringList{"done", "done"}));
        EXPECT_EQ(column(*dialog, 3), (QStringList{"00:66:00:ca:00:01", "00:66:00:ca:00:01"}));
        ASSERT_EQ(dialog->records().size(), 2);
        EXPECT_EQ(dialog->records()[0].backup, path("window.fw"));
        EXPECT_EQ(dialog->records()[1].backup, path("cli.fw"));
        // Clearing the box refills the table at once: the two rows become three with the record of
        // bench-9.
        only->setChecked(false);
        EXPECT_EQ(column(*dialog, 2).size(), 3);

        // Exported as the table shows them.
        only->setChecked(true);
        answerer.fileChoices = {path("history.csv")};
        dialog->findChild<QPushButton*>("b_exportCsv")->click();
        ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(path("history.csv")); }));
        QFile csv(path("history.csv"));
        ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
        // The line end after the last record would leave an empty piece, which is skipped: one
        // header and two records make three lines.
        const QStringList lines = QString::fromUtf8(csv.readAll()).split("\r\n", Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 3);
        EXPECT_TRUE(lines[0].startsWith("time,station,address"));
        EXPECT_TRUE(lines[1].contains(",bench-window,")) << lines[1].toStdString();
        EXPECT_TRUE(lines[1].contains(path("window.fw")));
    }

    // Without a connection: every record, and no unit to filter by.
    MainWindow idle;
    idle.setStation(station);
    idle.show();
    HistoryDialog* all = openHistory(idle);
    ASSERT_TRUE(all);
    EXPECT_FALSE(all->findChild<QCheckBox*>("c_onlyThisUnit")->isVisible());
    // The same three records, newest first: the window's backup, the directly appended record,
    // then the command line's backup.
    EXPECT_EQ(column(*all, 1), (QStringList{"bench-window", "bench-9", QSysInfo::machineHostName()}));
}
