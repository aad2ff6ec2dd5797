#pragma once
// Follows a running tolvek-upgrade-cli by the events it prints with --json, read back as the rollout
// engine reads a unit's events: a test waits for the upgrade's phase rather than for one of its
// sentences. Needs the rollout library.

#include "rollout/unitevents.h"
#include "tests/common/jsonlines.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QList>
#include <QProcess>
#include <QString>

namespace clitest {

class CliEvents {
public:
    explicit CliEvents(QProcess& process) : m_process(process) {}

    // Reads what the process prints until it reports entering `phase` (true), or until it ended or
    // `limitMs` passed (false). A generous limit: it only stops a broken test.
    bool waitForPhase(UpgradePhase phase, int limitMs = 60000) {
        const QDeadlineTimer deadline(limitMs);
        for (;;) {
            readAvailable();
            for (; m_parsed < m_lines.size(); ++m_parsed) {
                const UnitEvent e = decodeUnitEvent(QJsonDocument::fromJson(m_lines[m_parsed]).object());
                if (e.kind == UnitEvent::Kind::Phase && e.phase == phase)
                    m_reached.append(phase);
            }
            if (m_reached.contains(phase))
                return true;
            if (m_process.state() == QProcess::NotRunning || deadline.hasExpired())
                return false;
            m_process.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
        }
    }

    // Takes in what the process printed meanwhile (so a full pipe never holds it up).
    void readAvailable() {
        m_out += m_process.readAllStandardOutput();
        qsizetype end;
        while ((end = m_out.indexOf('\n', m_split)) >= 0) {
            m_lines << m_out.mid(m_split, end - m_split);
            recordJsonLine(m_lines.last());
            m_split = end + 1;
        }
    }

    // Standard output as printed, as far as it has been read.
    QString output() const { return QString::fromUtf8(m_out); }

private:
    QProcess& m_process;
    QByteArray m_out;
    qsizetype m_split = 0;     // where the next line starts in m_out
    QList<QByteArray> m_lines; // complete lines
    qsizetype m_parsed = 0;    // lines looked at for events
    QList<UpgradePhase> m_reached;
};

} // namespace clitest
