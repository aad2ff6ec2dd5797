// Built into every program only under ThreadSanitizer (scripts/test --tsan).
//
// Qt is not built with the sanitizer, and its locks are futexes and atomics the sanitizer cannot see.
// A signal queued to another thread therefore looks like a race: the emitting thread builds the
// arguments and Qt copies them into an event behind its own lock; the receiving thread reads and frees
// them; a functor posted with QMetaObject::invokeMethod likewise. These notes tell the sanitizer about
// these hand-overs, through Qt's hooks on signal emission and event delivery and a definition of the
// function behind invokeMethod, so that it still sees every other access to shared data:
//   - an emission releases on entry (the arguments are built) and again on exit (Qt has copied them
//     into the queued event and posted it);
//   - delivering a queued call acquires, after waiting for emissions then in progress in other threads
//     to finish, since one of them may still be returning from the post of this very event;
//   - a functor posted with QMetaObject::invokeMethod releases before Qt posts it (the caller has built
//     it by then), and its delivery acquires as above.
// Last, the way Qt 6 starts processes is kept away from the sanitizer's fork handling (clone, below).
#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <sanitizer/tsan_interface.h>

#include <dlfcn.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

// Qt's hooks on signal emission, as QtTest's signal dumper uses them. Qt keeps the declaration in a
// private header (qobject_p.h); Qt 5.15 and Qt 6.4 declare the same layout and function.
struct QSignalSpyCallbackSet {
    using BeginCallback = void (*)(QObject* caller, int signalOrMethodIndex, void** argv);
    using EndCallback = void (*)(QObject* caller, int signalOrMethodIndex);
    BeginCallback signalBegin;
    BeginCallback slotBegin;
    EndCallback signalEnd;
    EndCallback slotEnd;
};
void qt_register_signal_spy_callbacks(QSignalSpyCallbackSet* callbacks);

namespace {

// The address the emissions release on and the deliveries acquire from.
char handOver;

struct Emissions {
    unsigned depth = 0; // emissions in progress on the thread (direct slots may emit in turn)
    unsigned long ended = 0;
};

struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::unordered_map<std::thread::id, Emissions> emissions;
};

// Never destroyed: Qt emits and delivers until its own statics go, after this file's.
State& state() {
    static State* const shared = new State;
    return *shared;
}

// A delivery waits at most this long for an emission: one that calls a slot which itself waits for
// the receiving thread must not hang the program under test.
constexpr std::chrono::milliseconds kLongestWait{200};

void signalBegin(QObject*, int, void**) {
    __tsan_release(&handOver);
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.emissions[std::this_thread::get_id()].depth;
}

void signalEnd(QObject*, int) {
    __tsan_release(&handOver);
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    Emissions& mine = s.emissions[std::this_thread::get_id()];
    if (mine.depth > 0)
        --mine.depth;
    ++mine.ended;
    s.changed.notify_all();
}

bool eventDelivered(void** data) {
    auto* event = static_cast<QEvent*>(data[1]);
    if (event->type() == QEvent::MetaCall) {
        State& s = state();
        std::unique_lock<std::mutex> guard(s.lock);
        const std::thread::id self = std::this_thread::get_id();
        std::vector<std::pair<std::thread::id, unsigned long>> busy;
        for (const auto& [thread, emitting] : s.emissions) {
            if (thread != self && emitting.depth > 0)
                busy.emplace_back(thread, emitting.ended);
        }
        s.changed.wait_for(guard, kLongestWait, [&] {
            for (const auto& [thread, endedBefore] : busy) {
                const Emissions& now = s.emissions[thread];
                if (now.depth > 0 && now.ended == endedBefore)
                    return false;
            }
            return true;
        });
    }
    __tsan_acquire(&handOver);
    return false; // the event goes on to its receiver
}

// The definition of a function this file defines again for the program: the next one after the
// program's (Qt's, or the sanitizer's in front of the C library), or the one in `library`.
void* nextDefinition(const char* symbol, const char* library = nullptr) {
    void* const where = library ? ::dlopen(library, RTLD_LAZY | RTLD_NOLOAD) : RTLD_NEXT;
    void* const definition = where ? ::dlsym(where, symbol) : nullptr;
    if (!definition) {
        std::fprintf(stderr, "qthandover: no %s in %s\n", symbol, library ? library : "the libraries");
        std::abort();
    }
    return definition;
}

struct Install {
    Install() {
        static QSignalSpyCallbackSet callbacks{signalBegin, nullptr, signalEnd, nullptr};
        qt_register_signal_spy_callbacks(&callbacks);
        QInternal::registerCallback(QInternal::EventNotifyCallback, eventDelivered);
    }
} install;

} // namespace

// Every QMetaObject::invokeMethod with a functor in the program's code comes here (this definition comes
// before Qt's): Qt 5.15 and Qt 6.4 declare it alike, and a Qt that declares it otherwise stops
// the sanitizer build here. The way back of a blocking call (its return value) is not marked.
bool QMetaObject::invokeMethodImpl(QObject* context, QtPrivate::QSlotObjectBase* slot,
                                   Qt::ConnectionType type, void* ret) {
    using Definition = bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*);
    static const auto qt = reinterpret_cast<Definition>(nextDefinition(
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv"));
    __tsan_release(&handOver);
    return qt(context, slot, type, ret);
}

// Qt 6 starts a process (QProcess) with clone(CLONE_VM | CLONE_VFORK): the child shares the parent's
// memory until it calls exec. The sanitizer's clone takes every clone for a fork and does its
// after-fork work in the child, there on the parent's own state: the parent's thread is left ignoring
// its synchronisation, which makes false races, and the next thread the process starts ends it
// ("starting new threads after multi-threaded fork"). Such a child only calls exec, with nothing
// to check: it goes to the C library's clone directly; any other clone to the sanitizer's.
extern "C" int clone(int (*function)(void*), void* stack, int flags, void* argument, ...) noexcept {
    using Definition = int (*)(int (*)(void*), void*, int, void*, ...);
    static const auto sanitizer = reinterpret_cast<Definition>(nextDefinition("clone"));
    static const auto library = reinterpret_cast<Definition>(nextDefinition("clone", "libc.so.6"));
    // The optional arguments, as many as the C library's clone reads at most.
    va_list more;
    va_start(more, argument);
    pid_t* const parentTid = va_arg(more, pid_t*);
    void* const tls = va_arg(more, void*);
    pid_t* const childTid = va_arg(more, pid_t*);
    va_end(more);
    return ((flags & CLONE_VM) ? library : sanitizer)(function, stack, flags, argument, parentTid, tls,
                                                      childTid);
}
