// The window without an upgrade: its form, the start state, the device list, the connection
// procedures' failures and the busy state, choosing firmware files, and the message pane.
#include "tests/app/windowtest.h"

#include "devsim/bootloadersim.h"
#include "devsim/rpusimulator.h"
#include "devsim/simserver.h"
#include "tolvekio/standardlinemanager.h"

#include <QAccessible>
#include <QAction>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMetaMethod>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QWindow>

using namespace windowtest;

namespace {

using devsim::BundleWriter;

// Holds the window by pointer, so that a test can serve devices before it opens, destroy it midway
// and open another one on the same settings. The helpers that look up widgets or post messages
// dereference it, so open() has to come first.
struct Window : WindowTest {
    std::unique_ptr<MainWindow> window;

    // A window that is still there is destroyed only after the new one has been constructed. Tests
    // that need the old one gone first, for its port or its settings, call window.reset() before
    // this.
    void open() {
        window = std::make_unique<MainWindow>();
        window->show();
    }
    void TearDown() override {
        // The window goes first, while everything the base class set up for it is still in place.
        window.reset();
        WindowTest::TearDown();
    }

    QPushButton* button(const char* name) { return widget<QPushButton>(*window, name); }
    QComboBox* deviceList() { return widget<QComboBox>(*window, "cb_deviceList"); }
    QLineEdit* fileName() { return widget<QLineEdit>(*window, "e_filename"); }

    // The enabled state of the four connection widgets, in form order.
    std::vector<bool> connectionWidgets() {
        // Device list, remote address, Connect, remote Connect. Tests compare the whole vector, so
        // one widget left in the wrong state is enough to fail.
        return {deviceList()->isEnabled(), widget<QLineEdit>(*window, "e_rpuAddress")->isEnabled(),
                button("b_connect")->isEnabled(), button("b_rpuConnect")->isEnabled()};
    }
    std::vector<bool> firmwareWidgets() {
        // File name, browse, upload: kept apart from the connection widgets because a successful
        // connection disables those and leaves these enabled.
        return {fileName()->isEnabled(), button("b_browse")->isEnabled(), button("b_upload")->isEnabled()};
    }

    // Calls the slot by name through the meta-object, so it needs no C++ access to it. A renamed
    // slot or a changed parameter makes invokeMethod() return false, which fails here and not at
    // compile time.
    void post(const QString& text) {
        ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), "message", Q_ARG(QString, text)));
    }
    void waitForPane(const QString& text) {
        // Compares the whole pane, so a repeated, missing or misplaced message fails as well. It
        // waits because a message may show only after the call that sent it has returned.
        EXPECT_TRUE(waitUntil([&] { return pane(*window) == text; })) << pane(*window).toStdString();
    }
    // Presses a Connect button and waits for the attempt to end.
    void connectWith(const char* buttonName) {
        // Only a box beyond those already counted ends the wait, so one test can go through
        // several failures in a row. The pane is not counted that way: in a window that has
        // already reported a connection, the wait would end at once.
        const size_t boxes = answerer.boxes.size();
        button(buttonName)->click();
        ASSERT_TRUE(waitUntil([&] {
            return answerer.boxes.size() > boxes || pane(*window).contains("Connection established");
        }));
    }
    void select(const std::string& address) {
        // The entry must match in full; a missing one gives -1. The assertion leaves only this
        // helper, so the calling test goes on with the earlier selection and a recorded failure.
        const int index = deviceList()->findText(QString::fromStdString(address));
        ASSERT_GE(index, 0) << address;
        deviceList()->setCurrentIndex(index);
    }

    std::vector<uint8_t> fpga = pattern(1200, 1);
    std::vector<uint8_t> mcu = pattern(2000, 2);
};

// Ends with its line break, so that tests build the expected pane by appending further lines to
// it.
const char* const kStarted = "Tolvek-upgrade 3.2.2 started\n";

} // namespace

TEST_F(Window, FormHasTheNamedWidgetsInTheirCellsAndTheSlotsInOrder) {
    open();
    EXPECT_EQ(window->objectName(), "MainWindowClass");
    auto* grid = widget<QGridLayout>(*window, "gridLayout");
    auto* firmwareGrid = widget<QGridLayout>(*window, "gridLayout_2");
    ASSERT_TRUE(grid && firmwareGrid);
    EXPECT_EQ(window->centralWidget()->objectName(), "centralwidget");
    EXPECT_EQ(firmwareGrid->contentsMargins(), QMargins(4, 4, 4, 4));

    // The group box is a cell of the outer grid and holds the firmware grid, whose cells count
    // from 0,0 again. An empty text stands for widgets whose text the loop below doesn't read,
    // such as the line edits.
    const struct {
        const char* name;
        const char* className;
        QGridLayout* layout;
        int row, column, rowSpan, columnSpan;
        QString text;
    } cells[] = {
        {"groupBox", "QGroupBox", grid, 2, 0, 1, 3, "Firmware"},
        {"e_filename", "QLineEdit", firmwareGrid, 0, 0, 1, 1, ""},
        {"b_browse", "QPushButton", firmwareGrid, 0, 1, 1, 1, "..."},
        {"b_upload", "QPushButton", firmwareGrid, 0, 2, 1, 1, "Upload firmware"},
        {"te_log", "QPlainTextEdit", grid, 3, 0, 1, 3, ""},
        {"progressBar", "QProgressBar", grid, 4, 0, 1, 3, ""},
        {"label", "QLabel", grid, 0, 0, 1, 1, "Device"},
        {"cb_deviceList", "QComboBox", grid, 0, 1, 1, 1, ""},
        {"b_connect", "QPushButton", grid, 0, 2, 1, 1, "Connect"},
        {"label_2", "QLabel", grid, 1, 0, 1, 1, "Remote address:"},
        {"e_rpuAddress", "QLineEdit", grid, 1, 1, 1, 1, ""},
        {"b_rpuConnect", "QPushButton", grid, 1, 2, 1, 1, "Connect"},
    };
    for (const auto& c : cells) {
        SCOPED_TRACE(c.name);
        QWidget* w = widget<QWidget>(*window, c.name);
        ASSERT_TRUE(w);
        // The class name is that of the object's real type, so a subclass with its own meta-object
        // put in this place would fail here even though the lookup as QWidget succeeds.
        EXPECT_STREQ(w->metaObject()->className(), c.className);
        // Gives -1 when the widget sits in another layout than the table says, and
        // getItemPosition() must not be asked with that.
        const int index = c.layout->indexOf(w);
        ASSERT_GE(index, 0);
        int row = -1, column = -1, rowSpan = -1, columnSpan = -1;
        c.layout->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
        EXPECT_EQ(std::vector<int>({row, column, rowSpan, columnSpan}),
                  std::vector<int>({c.row, c.column, c.rowSpan, c.columnSpan}));
        QString text;
        if (auto* b = qobject_cast<QPushButton*>(w))
            text = b->text();
        else if (auto* l = qobject_cast<QLabel*>(w))
            text = l->text();
        else if (auto* g = qobject_cast<QGroupBox*>(w))
            text = g->title();
        EXPECT_EQ(text, c.text);
    }
    EXPECT_TRUE(widget<QPlainTextEdit>(*window, "te_log")->isReadOnly());
    EXPECT_FALSE(deviceList()->isEditable());
    EXPECT_EQ(button("b_browse")->maximumWidth(), 25);
    EXPECT_EQ(widget<QProgressBar>(*window, "progressBar")->value(), 0);
    EXPECT_EQ(widget<QLabel>(*window, "label")->sizePolicy().horizontalPolicy(), QSizePolicy::Maximum);
    EXPECT_EQ(button("b_connect")->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);

    const QMetaObject* meta = window->metaObject();
    QStringList signatures;
    // Starting at methodOffset() leaves out what QMainWindow and its bases declare. The list
    // therefore changes when a slot is added, renamed or moved, and post() depends on
    // message(QString) being among them.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i)
        signatures << QString::fromLatin1(meta->method(i).methodSignature());
    EXPECT_EQ(signatures,
              QStringList({"browse()", "upload()", "deviceConnect()", "rpuConnect()", "progress(int,int)",
                           "message(QString)", "uploadFinished()", "updateMessages()", "commitRequest()"}));
}

TEST_F(Window, StartsWithTitleDeviceListAndStartMessage) {
    devsim::SimServer device(devsim::BootloaderSim::preset(202));
    // Served before the window opens, so that the first reading of the list already finds the
    // port.
    const std::string port = device.servePty(150, comDir());
    open();
    EXPECT_EQ(window->windowTitle(), "Tolvek-upgrade 3.2.2");
    EXPECT_EQ(window->size(), QSize(609, 323));

    QStringList listed;
    // The expected entries come from the line manager itself, over the same folder, and so does
    // their order. The two contains() checks further down keep the test from passing on two lists
    // that are equal but lack the port or the plain "tcp" entry.
    for (const std::string& a : tolvekio::StandardLineManager(comDir()).listAddresses())
        listed << QString::fromStdString(a);
    QStringList shown;
    for (int i = 0; i < deviceList()->count(); ++i)
        shown << deviceList()->itemText(i);
    EXPECT_EQ(shown, listed);
    EXPECT_TRUE(shown.contains(QString::fromStdString(port)));
    EXPECT_TRUE(shown.contains("tcp"));

    waitForPane(kStarted);
    const std::vector<std::string> log = logLines(logPath());
    EXPECT_NE(std::find(log.begin(), log.end(), "Tolvek-upgrade 3.2.2 started"), log.end());
    EXPECT_EQ(connectionWidgets(), std::vector<bool>(4, true));
    EXPECT_EQ(firmwareWidgets(), std::vector<bool>(3, true));
}

TEST_F(Window, DeviceListIsReadAgainWhenItOpensKeepingTheSelection) {
    devsim::SimServer first(devsim::BootloaderSim::preset(202));
    const std::string firstPort = first.servePty(150, comDir());
    open();
    select(firstPort);

    // An adapter plugged in after start.
    devsim::SimServer second(devsim::BootloaderSim::preset(202));
    const std::string secondPort = second.servePty(151, comDir());
    // The list doesn't follow new ports by itself: the second one is served by now but still
    // missing.
    EXPECT_EQ(deviceList()->findText(QString::fromStdString(secondPort)), -1);
    // The list is read as it opens, so the popup can be closed again at once and the entries
    // checked afterwards.
    QTest::mouseClick(deviceList(), Qt::LeftButton);
    deviceList()->hidePopup();
    EXPECT_GE(deviceList()->findText(QString::fromStdString(secondPort)), 0);
    // The selection is kept by its text; its index may shift when entries are added before it.
    EXPECT_EQ(deviceList()->currentText().toStdString(), firstPort);

    // Unplugged: gone the next time the list opens.
    first.stop();
    // F4 opens the list from the keyboard, so this covers the other way in besides the mouse click
    // above.
    QTest::keyClick(deviceList(), Qt::Key_F4);
    deviceList()->hidePopup();
    EXPECT_EQ(deviceList()->findText(QString::fromStdString(firstPort)), -1);
}

TEST_F(Window, ConnectionFailuresShowTheirBoxAndLeaveTheWindowUsable) {
    // A service that resets the connection in the middle of the identification.
    devsim::SimServer resetting(devsim::RpuSimulator::preset(202), devsim::FaultPlan::parse({"reset:2"}));
    // The remote port is fixed when only a host is typed, so each service needs a loopback address
    // of its own to listen on that port without clashing with another.
    const std::string resettingHost = freshLoopbackHost();
    resetting.listenTcp(resettingHost, product::kRemotePort);
    open();
    // An entry without "://": the address itself is the message.
    select("tcp");
    // Returns only once the box for this attempt has appeared, which fixes the order of the boxes
    // compared at the end.
    connectWith("b_connect");
    // No connection at all: the bundle typed in opens, but there is nothing to upload to.
    fileName()->setText(write(standardBundle(fpga, mcu), "firmware.fw"));
    button("b_upload")->click();
    // The box for "tcp" was the first, so the refused upload makes two.
    ASSERT_TRUE(waitUntil([&] { return answerer.boxes.size() == 2; }));
    // Nothing listens at the remote-programming port of this host.
    auto* remoteAddress = widget<QLineEdit>(*window, "e_rpuAddress");
    // Another new loopback address, this time with no server started on it, so the connection is
    // refused at once and needs no timeout.
    const QString nobodyHome = QString::fromStdString(freshLoopbackHost());
    remoteAddress->setText(nobodyHome);
    connectWith("b_rpuConnect");
    remoteAddress->setText(QString::fromStdString(resettingHost));
    connectWith("b_rpuConnect");
    // Neither HOST nor HOST:PORT: refused before anything is opened.
    remoteAddress->setText("10.0.0.5:port");
    connectWith("b_rpuConnect");

    // One list for all five attempts, in order: an extra box, such as a second report of the same
    // failure, breaks the comparison too.
    EXPECT_EQ(answerer.boxes,
              (std::vector<Box>{
                  {"Error", "Invalid address \"tcp\": addresses look like uart://COM3 (COM1 to COM255), "
                            "tlmx://HOST:PORT, ftdi://SERIAL or usb://VENDOR:PRODUCT:N (hexadecimal ids, N "
                            "counting from 0)"},
                  {"Error", "Unknown mode"},
                  {"Error", "Unable to to connect device: connection refused by " + nobodyHome + ":5513"},
                  {"Error", "Unable to to connect device: TCP Socket connection lost[1]: 104"},
                  {"Error", "Invalid remote address \"10.0.0.5:port\": a remote address is HOST or "
                            "HOST:PORT (a host name or IPv4 address, and a port from 1 to 65535; 5513 "
                            "when none is given)"}}));
    EXPECT_EQ(connectionWidgets(), std::vector<bool>(4, true));
    EXPECT_EQ(firmwareWidgets(), std::vector<bool>(3, true));
    // Failures are told in boxes, so the pane still holds nothing but the start message.
    EXPECT_EQ(pane(*window), kStarted);
    // Qt stacks override cursors, so a single attempt that set the busy cursor without restoring
    // it would leave one here.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    const std::vector<std::string> log = logLines(logPath());
    EXPECT_NE(std::find(log.begin(), log.end(), "Unknown mode"), log.end());
}

TEST_F(Window, SuccessfulConnectionsDisableTheConnectionWidgets) {
    devsim::SimServer bootloader(devsim::BootloaderSim::preset(202));
    const std::string port = bootloader.servePty(150, comDir());
    auto service = devsim::RpuSimulator::preset(202);
    devsim::SimServer remote(service);
    const std::string host = freshLoopbackHost();
    remote.listenTcp(host, product::kRemotePort);

    // Each kind needs a new window, because a connected one has its connection widgets disabled
    // and can't connect a second time.
    for (const char* kind : {"b_connect", "b_rpuConnect"}) {
        SCOPED_TRACE(kind);
        open();
        select(port);
        // Both the port and the host are filled in on each pass, so the button pressed is all that
        // decides which way the connection goes.
        widget<QLineEdit>(*window, "e_rpuAddress")->setText(QString::fromStdString(host));
        connectWith(kind);
        EXPECT_TRUE(answerer.boxes.empty());
        waitForPane(QString(kStarted) + "Connection established\n");
        EXPECT_EQ(connectionWidgets(), std::vector<bool>(4, false));
        EXPECT_EQ(firmwareWidgets(), std::vector<bool>(3, true));
        // Closes this connection before the next pass; open() alone would construct the next
        // window while this one still exists.
        window.reset();
    }
    // Shows that the remote pass really talked to the service; the pane's message alone is the
    // same for both kinds.
    EXPECT_GT(service->requests().size(), 0u);
}

TEST_F(Window, RemoteFieldTakesHostAndPortAsTheCommandLineDoes) {
    // A running device's service on a port of its own, not the standard one.
    auto service = devsim::RpuSimulator::preset(202);
    devsim::SimServer remote(service);
    // Port 0 lets the system pick a free port, and the chosen number is what gets typed into the
    // field.
    const uint16_t port = remote.listenTcp("127.0.0.1", 0);
    open();
    // The blanks around the address are deliberate: input with stray spaces has to connect as
    // well.
    widget<QLineEdit>(*window, "e_rpuAddress")->setText(QString(" 127.0.0.1:%1 ").arg(port));
    connectWith("b_rpuConnect");
    // The message after the check is evaluated only when it fails, so front() is not reached on an
    // empty list.
    EXPECT_TRUE(answerer.boxes.empty()) << answerer.boxes.front().text.toStdString();
    waitForPane(QString(kStarted) + "Connection established\n");
    EXPECT_EQ(connectionWidgets(), std::vector<bool>(4, false));
    EXPECT_GT(service->requests().size(), 0u) << "the service on that port was reached";
}

TEST_F(Window, ConnectingToASilentDeviceKeepsTheWindowLiveAndBusy) {
    // Its address appears in the device list like that of a real port, but nothing answers there,
    // which keeps the attempt running during the checks below.
    SilentPty silent(150, comDir());
    open();
    select(silent.address);
    int paints = 0;
    // Watches the window's events without taking them: a paint event adds 1, others add 0, and
    // returning false passes each one on to the window.
    struct PaintCounter : QObject {
        int* count;
        bool eventFilter(QObject*, QEvent* e) override {
            *count += e->type() == QEvent::Paint;
            return false;
        }
    } counter;
    counter.count = &paints;
    window->installEventFilter(&counter);

    button("b_connect")->click();
    // Checked right after the click with no wait between, so the busy state has to be set before
    // the click handler returns.
    ASSERT_TRUE(QApplication::overrideCursor());
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::BusyCursor);
    EXPECT_FALSE(button("b_connect")->isEnabled());
    EXPECT_FALSE(button("b_rpuConnect")->isEnabled());
    EXPECT_FALSE(button("b_upload")->isEnabled());
    // The device never answers, yet the window repaints and takes messages.
    const int before = paints;
    // Only schedules a repaint. It is carried out by the event loop, so a window blocked by the
    // connection attempt would never raise the count.
    window->update();
    EXPECT_TRUE(waitUntil([&] { return paints > before; }));
    post("still here");
    waitForPane(QString(kStarted) + "still here\n");
    // Without this, an attempt that had already ended would let the checks above pass without
    // showing anything about a busy window.
    EXPECT_FALSE(button("b_connect")->isEnabled()) << "the attempt is still in progress";
    // The counter is local to this test, while the window lives on until TearDown().
    window->removeEventFilter(&counter);
}

TEST_F(Window, BrowseOpensBundlesShowsChangelogsAndRemembersTheFolder) {
    BundleWriter withLog(BundleWriter::Form::Multibundle);
    withLog.addImage(202, 0, devsim::bundleImage("app.bin", "mcu", 1, mcu));
    withLog.setChangelog("changes.txt",
                         {'F', 'a', 'n', ' ', 'f', 'i', 'x', '\n', 'F', 'a', 's', 't', 'e', 'r'});
    const QString logged = write(withLog, "releases/with-changelog.fw");
    const QString plain = write(standardBundle(fpga, mcu), "other/plain.fw");
    const QString junk = path("other/junk.fw");
    { std::ofstream(junk.toStdString()) << "not a zip archive"; }
    open();
    waitForPane(kStarted);

    // One answer for each of the four clicks on the browse button, in order; the empty one stands
    // for a cancelled dialog.
    answerer.fileChoices = {logged, plain, "", junk};
    button("b_browse")->click();
    EXPECT_EQ(fileName()->text(), logged);
    // Read without waiting: the changelog has replaced the start message by the time the click
    // returns. It carries no line break at its end, unlike posted messages.
    EXPECT_EQ(pane(*window), "Changelog:\nFan fix\nFaster");
    // The next message replaces the changelog.
    post("Connection established");
    waitForPane("Connection established\n");

    // No changelog: the pane stays; the dialog starts where the last file was.
    button("b_browse")->click();
    EXPECT_EQ(fileName()->text(), plain);
    button("b_browse")->click(); // cancelled: nothing changes
    EXPECT_EQ(fileName()->text(), plain);
    button("b_browse")->click();
    // The name stays in the field although the file can't be opened; the failure shows only in the
    // box, and the pane is left alone.
    EXPECT_EQ(fileName()->text(), junk);
    EXPECT_EQ(pane(*window), "Connection established\n");

    // (The first starts wherever Qt's dialog last was: nothing is remembered yet.)
    ASSERT_EQ(answerer.dialogFolders.size(), 4);
    // The second dialog starts in the first file's folder and the third in the second file's. The
    // fourth starts there too, because the cancelled third one changed nothing.
    EXPECT_EQ(answerer.dialogFolders.mid(1), QStringList({path("releases"), path("other"), path("other")}));
    // The specified words first, then the file and why.
    EXPECT_EQ(answerer.boxes,
              (std::vector<Box>{{"Error", "Unable to open firmware file " + junk + ": not a zip archive"}}));

    // The folder outlives the window.
    window.reset();
    // A new window has only stored settings to learn the folder from. The empty answer cancels its
    // dialog, which is opened just to record where it starts.
    open();
    answerer.fileChoices = {""};
    button("b_browse")->click();
    EXPECT_EQ(answerer.dialogFolders.back(), path("other"));
}

TEST_F(Window, DroppedFirmwareFileIsChosenLikeBrowse) {
    BundleWriter withLog(BundleWriter::Form::Multibundle);
    withLog.addImage(202, 0, devsim::bundleImage("app.bin", "mcu", 1, mcu));
    withLog.setChangelog("changes.txt", {'N', 'e', 'w'});
    const QString firmware = write(withLog, "drop/new.fw");
    const QString text = path("drop/notes.txt");
    { std::ofstream(text.toStdString()) << "notes"; }
    open();

    // Plays a drag the way the window system does: the drop follows only if the target accepted
    // the enter event. True means that both were accepted. The mime data is local and outlives
    // both events, since sendEvent() delivers them before it returns.
    auto drop = [&](QWidget* target, const QString& file) {
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(file)});
        const QPoint at = target->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        if (!enter.isAccepted())
            return false;
        QDropEvent dropped(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &dropped);
        return dropped.isAccepted();
    };
    // A file that is not firmware is turned down, and the file name field must stay as it was.
    EXPECT_FALSE(drop(window.get(), text));
    EXPECT_TRUE(fileName()->text().isEmpty());
    // On the file name field, which would otherwise take the text.
    EXPECT_TRUE(drop(fileName(), firmware));
    EXPECT_EQ(fileName()->text(), firmware);
    EXPECT_EQ(pane(*window), "Changelog:\nNew");
    // The window itself takes the drop too, and choosing the same file again is no reason to
    // refuse it.
    EXPECT_TRUE(drop(window.get(), firmware));

    // The next dialog starts in the dropped file's folder.
    answerer.fileChoices = {""};
    button("b_browse")->click();
    EXPECT_EQ(answerer.dialogFolders, QStringList{path("drop")});
}

TEST_F(Window, MessagesAppearInOrderEachOnItsLine) {
    open();
    // Posted back to back with no wait between, so several may be pending at once; none may be
    // lost, merged or swapped.
    for (const char* text : {"one", "two", "three", "four", "five"})
        post(text);
    waitForPane(QString(kStarted) + "one\ntwo\nthree\nfour\nfive\n");
    const std::vector<std::string> log = logLines(logPath());
    ASSERT_GE(log.size(), 5u);
    // The log also holds earlier lines, such as the start message, so only its last five are
    // compared. The size check before keeps end() - 5 inside the vector.
    EXPECT_EQ(std::vector<std::string>(log.end() - 5, log.end()),
              (std::vector<std::string>{"one", "two", "three", "four", "five"}));
}

TEST_F(Window, EveryControlHasAnAccessibleNameAndTheTabOrderFollowsTheForm) {
    open();
    const struct {
        const char* widget;
        const char* name;
    } names[] = {
        {"cb_deviceList", "Device list"},
        {"b_connect", "Connect to the device"},
        {"e_rpuAddress", "Remote address"},
        {"b_rpuConnect", "Connect to the remote address"},
        {"groupBox", "Firmware"},
        {"e_filename", "Firmware file"},
        {"b_browse", "Choose firmware file"},
        {"b_upload", "Upload firmware"},
        {"te_log", "Messages"},
        {"progressBar", "Upload progress"},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.widget);
        QWidget* w = widget<QWidget>(*window, n.widget);
        ASSERT_TRUE(w);
        // The property set on the widget is checked apart from what the accessibility interface
        // reports, because a combo box reports something else and is left out of the second check.
        EXPECT_EQ(w->accessibleName(), n.name);
        // What a screen reader gets; on Linux a combo box gives its current entry as its name and
        // is named by its label, which is its buddy.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(w);
        ASSERT_TRUE(accessible);
        if (!qobject_cast<QComboBox*>(w)) {
            EXPECT_EQ(accessible->text(QAccessible::Name), n.name);
        }
    }
    // Labels are read by their text: the status bar's change as the window goes on.
    for (const auto& n : {std::pair{"label", "Device"}, std::pair{"label_2", "Remote address:"},
                          std::pair{"l_phase", "Ready"}, std::pair{"l_connection", "Not connected"}}) {
        // These labels have no separate accessible name in the table above; their visible text is
        // what must be reported. The last two show the state before any connection.
        QAccessibleInterface* accessible =
            QAccessible::queryAccessibleInterface(widget<QWidget>(*window, n.first));
        ASSERT_TRUE(accessible) << n.first;
        EXPECT_EQ(accessible->text(QAccessible::Name), n.second) << n.first;
    }
    // The labels name the fields they stand before.
    EXPECT_EQ(widget<QLabel>(*window, "label")->buddy(), deviceList());
    EXPECT_EQ(widget<QLabel>(*window, "label_2")->buddy(), widget<QLineEdit>(*window, "e_rpuAddress"));

    QStringList order;
    const QStringList form{"cb_deviceList", "b_connect", "e_rpuAddress", "b_rpuConnect",
                           "e_filename",    "b_browse",  "b_upload",     "te_log"};
    // The focus chain is a ring, so the walk starts at the device list and ends on reaching it
    // again; the check comes last because the start is also the end. Widgets outside the form are
    // passed over, and one of the form's that doesn't take Tab would be missing from the result.
    QWidget* w = deviceList();
    do {
        if (form.contains(w->objectName()) && (w->focusPolicy() & Qt::TabFocus))
            order << w->objectName();
        w = w->nextInFocusChain();
    } while (w != deviceList());
    EXPECT_EQ(order, form);
}

// An upload with nothing connected is refused for what it is, in every window of the station: the
// refusal takes no unit's lock that a second window would then be refused by.
TEST_F(Window, AnUploadWithNothingConnectedLocksNoUnit) {
    const QString firmware = write(standardBundle(fpga, mcu), "firmware.fw");
    open();
    // A second window beside the fixture's own, in the same process, standing for another window
    // of the station.
    MainWindow second;
    second.show();
    // Neither click waits for the other's refusal. If the first upload held a lock, the second
    // window's box would give another reason than "Unknown mode".
    for (MainWindow* w : {window.get(), &second}) {
        widget<QLineEdit>(*w, "e_filename")->setText(firmware);
        widget<QPushButton>(*w, "b_upload")->click();
    }
    ASSERT_TRUE(waitUntil([&] { return answerer.boxes.size() == 2; }));
    EXPECT_EQ(answerer.boxes, (std::vector<Box>{{"Error", "Unknown mode"}, {"Error", "Unknown mode"}}));
}

TEST_F(Window, KeysChooseAFileUploadAndReachTheMenus) {
    open();
    // The buttons' own shortcuts: they act only while their button could be pressed.
    EXPECT_EQ(button("b_browse")->shortcut(), QKeySequence("Ctrl+O"));
    EXPECT_EQ(button("b_upload")->shortcut(), QKeySequence("Ctrl+U"));
    EXPECT_EQ(window->findChild<QAction*>("a_deviceInformation")->shortcut(), QKeySequence("Ctrl+I"));

    // Pressed as the window system hands them over.
    const QString firmware = write(standardBundle(fpga, mcu), "firmware.fw");
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // Keys go to the native window and not to a chosen widget, so that Qt itself decides between a
    // shortcut and the focused widget. The handle exists because open() has shown the window.
    QWindow* keys = window->windowHandle();
    ASSERT_TRUE(keys);
    // The dialog is cancelled at once; the folder it records is the proof that it was opened.
    answerer.fileChoices = {""};
    QTest::keyClick(keys, Qt::Key_O, Qt::ControlModifier);
    EXPECT_TRUE(waitUntil([&] { return answerer.dialogFolders.size() == 1; }, 5000))
        << "Ctrl+O chooses a file";
    // Nothing connected: the upload that Ctrl+U starts is refused as the button's would be. (The
    // offscreen platform leaves no window active once a dialog has gone; a desktop reactivates it.)
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // The cancelled dialog chose nothing, so the file is put in directly. It is a valid bundle,
    // which leaves the missing connection as the reason for the refusal.
    fileName()->setText(firmware);
    QTest::keyClick(keys, Qt::Key_U, Qt::ControlModifier);
    EXPECT_TRUE(waitUntil([&] { return answerer.sawBox("Error"); }, 5000));
    EXPECT_EQ(answerer.boxes, (std::vector<Box>{{"Error", "Unknown mode"}}));
    // Even with the file name field focused, which would clear its line on Ctrl+U.
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    fileName()->setFocus();
    QTest::keyClick(keys, Qt::Key_U, Qt::ControlModifier);
    // The second box shows that the key reached the upload button, and the unchanged text below
    // shows that the field did not act on it as well.
    EXPECT_TRUE(waitUntil([&] { return answerer.boxes.size() == 2; }, 5000));
    EXPECT_EQ(fileName()->text(), firmware);

    // Device, Settings and Help, each with a key of its own.
    QStringList menus;
    // The ampersand marks the letter that opens the menu together with Alt; the three letters D, S
    // and H differ, so none of them is ambiguous.
    for (QAction* entry : window->menuBar()->actions())
        menus << entry->text();
    EXPECT_EQ(menus, QStringList({"&Device", "&Settings", "&Help"}));
}

TEST_F(Window, HelpTellsTheVersionsAndOpensTheLogFolder) {
    open();
    // Until a folder is set, the output folder is the directory the process runs in.
    EXPECT_EQ(window->outputFolder(), QDir::currentPath());
    window->setOutputFolder(path("state"));
    EXPECT_EQ(window->outputFolder(), path("state"));
    window->findChild<QAction*>("a_about")->trigger();
    ASSERT_TRUE(waitUntil([&] { return !answerer.boxes.empty(); }));
    EXPECT_EQ(answerer.boxes[0].title, "About Tolvek-upgrade");
    // The line break is part of the check: the version has to stand alone on the first line.
    EXPECT_TRUE(answerer.boxes[0].text.startsWith("Tolvek-upgrade 3.2.2\n"))
        << answerer.boxes[0].text.toStdString();
    // qVersion() tells the Qt library in use at run time, which may differ from the one compiled
    // against.
    EXPECT_TRUE(answerer.boxes[0].text.contains(QString("Qt %1").arg(qVersion())));
    // (Opening it is the desktop's business: the action opens outputFolder().)
    EXPECT_TRUE(window->findChild<QAction*>("a_openLogFolder"));
}
