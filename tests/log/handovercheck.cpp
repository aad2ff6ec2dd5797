// Checks the ThreadSanitizer set-up itself, so that a clean --tsan run means something.
//   handovercheck handed-over   data written before a queued signal and read by its slot: no report
//   handovercheck raced         data written after the emission and read by the slot: a race report
// A worker thread emits to the main thread many times, as a task does with its messages.
#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <functional>
#include <future>

namespace {

class Emitter : public QObject {
    Q_OBJECT
signals:
    void message(const QString& text);
};

constexpr int kRounds = 50;

int shared = 0; // plain data: only the hand-over orders its accesses

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const bool raced = argc > 1 && std::strcmp(argv[1], "raced") == 0;

    Emitter emitter;
    std::promise<void> seen[kRounds];
    int round = 0;
    long total = 0;
    QObject::connect(
        &emitter, &Emitter::message, &application,
        [&](const QString& text) {
            total += shared + text.size();
            seen[round].set_value();
            if (++round == kRounds)
                application.quit();
        },
        Qt::QueuedConnection);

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
            emit emitter.message(QString::number(i));
            if (raced)
                shared = i;
            // The next round starts only once the slot has run, so the race cannot be ordered by a
            // later emission.
            seen[i].get_future().wait();
        }
    };
    worker.start();
    application.exec();
    worker.wait();
    std::printf("%d rounds, %ld\n", round, total);
    return round == kRounds ? 0 : 1;
}

#include "handovercheck.moc"
