#pragma once
// The process that runs one unit: a QProcess started in a process group of its own, so that a Ctrl-C
// at the terminal reaches the rollout alone, which stops each unit once (a second signal would end a
// unit's process at once, without its last event).

#include <QProcess>

class UnitProcess : public QProcess {
public:
    UnitProcess();

protected:
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    void setupChildProcess() override;
#endif
};
