// Checks the ThreadSanitizer set-up itself, so that a clean --tsan run means something.
//   handovercheck handed-over    data written before a queued signal and read by its slot: no report
//   handovercheck raced          data written after the emission and read by the slot: a race report
//   handovercheck invoked        the same through a functor posted with QMetaObject::invokeMethod
//   handovercheck invoked-raced  (as the command line hands Ctrl-C to its main thread)
//   handovercheck started-process  a process started beside a running thread (as a fleet starts its
//                                devices), then a thread started and joined: no report, no end
// A worker thread hands over to the main thread many times, as a task does with its messages.
#include <QCoreApplication>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

namespace {

class Emitter : public QObject {
    Q_OBJECT
signals:
    void message(const QString& text);
};

constexpr int kRounds = 50;

int shared = 0; // plain data: only the hand-over orders its accesses

int startedProcess() {
    std::promise<void> stop;
    std::thread running([done = stop.get_future()] { done.wait(); });
    QProcess child; // this program, which ends with the usage error
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    const bool ended = child.waitForFinished(60000);
    stop.set_value();
    running.join();
    std::thread([] { shared = 1; }).join();
    std::printf("child ended: %d, exit %d, %d\n", ended, child.exitCode(), ++shared);
    return ended && child.exitCode() == 2 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const char* const mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "started-process") == 0)
        return startedProcess();
    const bool raced = std::strcmp(mode, "raced") == 0 || std::strcmp(mode, "invoked-raced") == 0;
    const bool invoked = std::strcmp(mode, "invoked") == 0 || std::strcmp(mode, "invoked-raced") == 0;
    if (!raced && !invoked && std::strcmp(mode, "handed-over") != 0) {
        std::fprintf(stderr,
                     "usage: handovercheck handed-over|raced|invoked|invoked-raced|started-process\n");
        return 2;
    }

    Emitter emitter;
    std::promise<void> seen[kRounds];
    int round = 0;
    long total = 0;
    const auto receive = [&](const QString& text) {
        total += shared + text.size();
        seen[round++].set_value();
    };
    QObject::connect(&emitter, &Emitter::message, &application, receive, Qt::QueuedConnection);

    // A thread of its own, as the window's work runs: what QThread::create runs, the sanitizer does
    // not check (std::call_once in the C++ library).
    class Worker : public QThread {
    public:
        std::function<void()> work;

    protected:
        void run() override { work(); }
    } worker;
    worker.work = [&] {
        for (int i = 0; i < kRounds; ++i) {
            if (!raced)
                shared = i;
            if (invoked)
                QMetaObject::invokeMethod(
                    &application, [&receive, text = QString::number(i)] { receive(text); },
                    Qt::QueuedConnection);
            else
                emit emitter.message(QString::number(i));
            if (raced)
                shared = i;
            // The next round starts only once the slot has run, so the race cannot be ordered by a
            // later hand-over.
            seen[i].get_future().wait();
        }
    };
    worker.start();
    // The main thread delivers what is posted to it without waiting in an event loop: waking up there
    // reads Qt's wake-up file descriptor, which the sanitizer would take for the ordering, so a
    // missing mark would go unnoticed in most runs.
    while (round < kRounds) {
        QCoreApplication::sendPostedEvents();
        std::this_thread::yield();
    }
    worker.wait();
    std::printf("%d rounds, %ld\n", round, total);
    return round == kRounds ? 0 : 1;
}

#include "handovercheck.moc"
