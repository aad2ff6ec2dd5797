// Appends COUNT records to the history at LOCATION as STATION (number INDEX), one store for all of
// them, as a fleet child or a station does: history_appender LOCATION STATION INDEX COUNT.
#include "history/historystore.h"
#include "tests/history/historytest.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: history_appender LOCATION STATION INDEX COUNT\n");
        return 2;
    }
    try {
        history::HistoryStore store(args[1]);
        const int index = args[3].toInt(), count = args[4].toInt();
        for (int n = 0; n < count; ++n)
            store.append(historytest::sampleRecord(args[2], n, index));
    } catch (const history::HistoryError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
