#pragma once
// A record with every field set, for the history's tests and their appender process.

#include "history/historyrecord.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace historytest {

// The record number `n` of station `station`: its unit's MAC and device id follow from both, so a
// reader can tell every record apart and check it whole.
inline history::Record sampleRecord(const QString& station, int n, int stationIndex = 0) {
    history::Record r;
    r.time = QDateTime::currentDateTimeUtc();
    r.station = station;
    r.address = QString("tlmx://10.0.%1.%2:5000").arg(stationIndex).arg(n % 250);
    r.lineRate = 115200;
    r.before = {"202/0", QString::number(100000 * (stationIndex + 1) + n),
                QString("02:00:%1:%2:%3:%4")
                    .arg(stationIndex, 2, 16, QChar('0'))
                    .arg((n >> 16) & 0xff, 2, 16, QChar('0'))
                    .arg((n >> 8) & 0xff, 2, 16, QChar('0'))
                    .arg(n & 0xff, 2, 16, QChar('0'))};
    r.after = r.before;
    r.operation = "upgrade";
    r.options = QStringList{"--verify", "--retries=2"};
    r.bundleSha256 = QString(64, 'a');
    r.images = {{"top.rbf", "fpga", 0, "2.1", QString(64, 'b')},
                {"app.bin", "mcu", 1, "2.1.3", QString(64, 'c')}};
    r.outcome = "done";
    r.changed = true;
    r.retries = n % 3;
    r.bytes = 8000;
    r.durationMs = 1234;
    r.backup = "/var/lib/tolvek/invariants-202.bin";
    r.log = "/var/log/tolvek/run.log";
    return r;
}

} // namespace historytest
