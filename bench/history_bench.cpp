// The station history's query by MAC over 100,000 records (target: under 100 ms), on a SQLite file
// filled once in a temporary folder: 20,000 units, five records each with two images, then one
// unit's records and the versions its media last received.
#include "history/historystore.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

namespace {

constexpr int kUnits = 20000, kRecordsPerUnit = 5;

// Puts the low 24 bits of the unit number in the last three octets as padded hex: unit 7919
// (0x1eef) gives 02:00:00:00:1e:ef. Filling and querying both use it, so their keys match.
QString macOf(int unit) {
    return QString("02:00:00:%1:%2:%3")
        .arg((unit >> 16) & 0xff, 2, 16, QChar('0'))
        .arg((unit >> 8) & 0xff, 2, 16, QChar('0'))
        .arg(unit & 0xff, 2, 16, QChar('0'));
}

struct FilledHistory {
    FilledHistory() : store(dir.filePath("history.sqlite")) {
        QList<history::Record> batch;
        const QDateTime start = QDateTime::fromString("2026-01-01T00:00:00Z", Qt::ISODate);
        for (int i = 0; i < kUnits * kRecordsPerUnit; ++i) {
            // Each unit returns every 20,000 records: unit 3 gets i = 3, 20003, 40003, 60003 and
            // 80003, with i / kUnits as its round, 0 to 4.
            const int unit = i % kUnits;
            history::Record r;
            r.time = start.addSecs(i * 7);
            r.station = QString("bench-%1").arg(i % 8);
            r.address = QString("tlmx://10.0.%1.%2:5000").arg(unit / 250).arg(unit % 250);
            r.before = r.after = {"202/0", QString::number(1000 + unit), macOf(unit)};
            r.operation = i / kUnits == kRecordsPerUnit - 1 ? "backup" : "upgrade";
            r.bundleSha256 = QString(64, 'a');
            r.images = {{"top.rbf", "fpga", 0, QString("1.%1").arg(i / kUnits), QString(64, 'b')},
                        {"app.bin", "mcu", 1, QString("2.%1").arg(i / kUnits), QString(64, 'c')}};
            // 20,000 leaves 2 modulo 11, so a unit's five remainders differ and at most one of its
            // records is failed.
            r.outcome = i % 11 == 0 ? "failed" : "done";
            r.durationMs = 60000;
            batch << r;
            if (batch.size() == 10000) {
                store.append(batch);
                batch.clear();
            }
        }
        // Stores a remainder below 10,000; with 100,000 records the batch is already empty here.
        store.append(batch);
    }
    // Must stay declared before the store: the folder then exists when the store opens its file
    // and outlives it on destruction.
    QTemporaryDir dir;
    history::HistoryStore store;
};

// Filled on the first call, which both benchmarks make before their timed loops, then shared.
FilledHistory& filled() {
    static FilledHistory history;
    return history;
}

void QueryByMac(benchmark::State& state) {
    FilledHistory& h = filled();
    int unit = 0;
    for (auto _ : state) {
        history::Query query;
        query.unit = macOf(unit);
        const QList<history::Record> records = h.store.records(query);
        if (records.size() != kRecordsPerUnit)
            state.SkipWithError("a unit's records are missing");
        benchmark::DoNotOptimize(records);
        // 7919 shares no factor with 20,000, so the steps reach every unit before repeating one.
        unit = (unit + 7919) % kUnits;
    }
    state.counters["records"] = kUnits * kRecordsPerUnit;
}
BENCHMARK(QueryByMac)->Unit(benchmark::kMillisecond);

void LastVersionsByMac(benchmark::State& state) {
    FilledHistory& h = filled();
    int unit = 0;
    for (auto _ : state) {
        const auto versions = h.store.lastVersions(macOf(unit));
        // One entry for each of the two media, 0 and 1, that every record's images name.
        if (versions.size() != 2)
            state.SkipWithError("a unit's versions are missing");
        benchmark::DoNotOptimize(versions);
        unit = (unit + 7919) % kUnits;
    }
}
BENCHMARK(LastVersionsByMac)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
