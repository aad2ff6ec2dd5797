#pragma once
// What the window tests share: a folder per test (working directory, COM links, log), an answerer
// that closes every modal box and file dialog the window opens and records what it showed, simulated
// devices that never answer, and firmware files.
//
// The test executable's main() creates the one QApplication (offscreen platform) and points the
// per-user folders at places of its own.

#include "app/mainwindow.h"
#include "devsim/bundlewriter.h"
#include "log/log.h"
#include "log/product.h"
#include "tests/common/bytepattern.h"
#include "tests/common/printers.h"
#include "tolvekio/posix/posixuartlinemanager.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace windowtest {

using testbytes::pattern;

// Qt's warnings of the whole run, recorded by main().
QStringList& qtWarnings();

// Generous: these only stop a broken test; a working one goes on as soon as the condition holds.
constexpr int kLimitMs = 60000;

inline bool waitUntil(const std::function<bool()>& condition, int limitMs = kLimitMs) {
    return QTest::qWaitFor(condition, limitMs);
}

struct Box {
    QString title;
    QString text;
    bool operator==(const Box& other) const { return title == other.title && text == other.text; }
};
inline void PrintTo(const Box& box, std::ostream* os) {
    *os << "{\"" << box.title.toStdString() << "\", \"" << box.text.toStdString() << "\"}";
}

// Closes each modal message box and file dialog as it appears, from a timer, and records them.
class ModalAnswerer : public QObject {
public:
    ModalAnswerer() {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
        m_timer.start();
    }

    std::vector<Box> boxes;    // every message box, in order
    QStringList dialogFolders; // the folder each file dialog started in
    QMessageBox::StandardButton questionAnswer = QMessageBox::No;
    // For a box that has neither Ok alone nor Yes and No (Write and Cancel): the button to press.
    QMessageBox::StandardButton choice = QMessageBox::Ok;
    std::function<void()> beforeAnswer; // runs when a question is up, before it is answered
    // What each file dialog does, in order: the file to choose, or an empty text to cancel.
    std::deque<QString> fileChoices;

    bool sawBox(const QString& title) const {
        for (const Box& b : boxes)
            if (b.title == title)
                return true;
        return false;
    }
    int countBoxes(const QString& title) const {
        int n = 0;
        for (const Box& b : boxes)
            n += b.title == title;
        return n;
    }

private:
    void poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == m_last)
            return;
        m_last = modal;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            boxes.push_back({box->windowTitle(), box->text()});
            QAbstractButton* button = box->button(QMessageBox::Ok);
            if (box->button(QMessageBox::Cancel) && box->button(choice))
                button = box->button(choice);
            if (box->button(QMessageBox::Yes)) {
                if (beforeAnswer)
                    beforeAnswer();
                button = box->button(questionAnswer);
            }
            button->click();
        } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            dialogFolders << dialog->directory().absolutePath();
            const QString choice = fileChoices.empty() ? QString() : fileChoices.front();
            if (!fileChoices.empty())
                fileChoices.pop_front();
            if (choice.isEmpty()) {
                dialog->reject();
            } else {
                dialog->selectFile(choice);
                static_cast<QDialog*>(dialog)->accept(); // QFileDialog's own checks run
            }
        }
    }

    QTimer m_timer;
    QPointer<QWidget> m_last; // the one being closed; null once it is gone
};

// A COM port that nobody answers: a pseudo-terminal whose other end is never read.
class SilentPty {
public:
    SilentPty(int comNumber, const std::string& comDir) {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(m_master, 0);
        ::grantpt(m_master);
        ::unlockpt(m_master);
        std::filesystem::create_directories(comDir);
        m_link = comDir + "/COM" + std::to_string(comNumber);
        EXPECT_EQ(::symlink(::ptsname(m_master), m_link.c_str()), 0);
        address = "uart://COM" + std::to_string(comNumber);
    }
    ~SilentPty() {
        ::unlink(m_link.c_str());
        ::close(m_master);
    }
    std::string address;

private:
    int m_master = -1;
    std::string m_link;
};

// A TCP service that takes connections and never answers: the kernel completes them, nobody reads.
class SilentListener {
public:
    SilentListener(const std::string& host, uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        listening = ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_fd, 4) == 0;
    }
    ~SilentListener() { ::close(m_fd); }
    bool listening = false;

private:
    int m_fd = -1;
};

// A loopback address of its own (127.x.y.z), so that a service can sit at the remote-programming
// port the window always uses without meeting another one there.
inline std::string freshLoopbackHost() {
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> octet(1, 254);
    return "127." + std::to_string(octet(random)) + "." + std::to_string(octet(random)) + "." +
           std::to_string(octet(random));
}

// The log's lines without their tick counts.
inline std::vector<std::string> logLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        const size_t arrow = line.find(" -> ");
        lines.push_back(arrow == std::string::npos ? line : line.substr(arrow + 4));
    }
    return lines;
}

// A folder per test: the working directory (log, settings copies), the per-user data folder with
// its COM links, the window's QSettings, and the files a test writes. So every test starts with
// nothing remembered (no dialog folder, verification off).
struct WindowTest : testing::Test {
    QTemporaryDir home;
    std::filesystem::path previousDir;
    ModalAnswerer answerer;

    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        previousDir = std::filesystem::current_path();
        std::filesystem::current_path(home.path().toStdString());
        ::setenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8().constData(), 1);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path() + "/config");
        openLogFile("tolvek-upgrade.log");
    }
    void TearDown() override { std::filesystem::current_path(previousDir); }

    std::string comDir() const { return product::comLinkDirectory(); }
    QString path(const QString& name) const { return home.filePath(name); }
    std::string logPath() const { return home.filePath("tolvek-upgrade.log").toStdString(); }

    QString write(const devsim::BundleWriter& writer, const QString& name) {
        const QString file = path(name);
        std::filesystem::create_directories(QFileInfo(file).absolutePath().toStdString());
        std::string error;
        EXPECT_TRUE(writer.write(file.toStdString(), &error)) << error;
        return file;
    }

    // A model 202 firmware file: an FPGA image for the SFS that names itself in the settings, and
    // an MCU image for the CodeA medium.
    devsim::BundleWriter standardBundle(const std::vector<uint8_t>& fpga, const std::vector<uint8_t>& mcu) {
        devsim::BundleWriter w;
        devsim::BundleImage f = devsim::bundleImage("top.rbf", "fpga", 0, fpga);
        f.format = "rbf";
        f.invariantKey = "fpga_filename";
        f.invariantValue = "top.rbf";
        w.addImage(202, 0, f);
        w.addImage(202, 0, devsim::bundleImage("app.bin", "mcu", 1, mcu));
        return w;
    }

    // A remote upgrade for a running model 202.
    devsim::BundleWriter remoteBundle() {
        devsim::BundleWriter w(devsim::BundleWriter::Form::Multibundle);
        w.addImage(202, 0, devsim::bundleImage("app.bin", "mcu", 0, pattern(1500, 4)));
        devsim::BundleImage f = devsim::bundleImage("top.rbf", "fpga", 1, pattern(2100, 5));
        f.format = "rbf";
        f.invariantKey = "fpga_filename";
        f.invariantValue = "top.rbf";
        w.addImage(202, 0, f);
        return w;
    }
};

// The window's widgets by object name.
template <class T> T* widget(MainWindow& window, const char* name) {
    T* found = window.findChild<T*>(name);
    EXPECT_TRUE(found) << name;
    return found;
}

inline QString pane(MainWindow& window) {
    return widget<QPlainTextEdit>(window, "te_log")->toPlainText();
}

} // namespace windowtest
