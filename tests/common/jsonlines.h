#pragma once
// Keeps every JSON line a test read from tolvek-upgrade-cli, so that the json_schemas test can check
// each against the schemas of schema/ once the tests that wrote them have run: a field added to the
// output without its schema fails there. One file per test process in TOLVEK_JSON_LINES_DIR (which
// the json_lines_reset test empties first); without that definition nothing is kept.

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QString>

#include <cerrno>
#include <unistd.h>

namespace clitest {

// Keeps `line` (one complete line of the front end's standard output, without its newline) when it
// is a JSON object, or an array (the history's listing).
inline void recordJsonLine(const QByteArray& line) {
#ifdef TOLVEK_JSON_LINES_DIR
    const QByteArray trimmed = line.trimmed();
    const bool array =
        trimmed.startsWith('[') && trimmed.endsWith(']') && QJsonDocument::fromJson(trimmed).isArray();
    if (!(trimmed.startsWith('{') && trimmed.endsWith('}')) && !array)
        return;
    static QFile file(QString("%1/%2-%3.jsonl")
                          .arg(TOLVEK_JSON_LINES_DIR, QString::fromLocal8Bit(program_invocation_short_name))
                          .arg(::getpid()));
    // Appended a line a write, so processes and threads never interleave within a line.
    if (!file.isOpen() && !file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return;
    file.write(trimmed + '\n');
#else
    (void)line;
#endif
}

// Keeps the JSON lines of `output`; a last line without its newline (a process killed while
// writing it) is left out.
inline void recordJsonLines(const QByteArray& output) {
    qsizetype start = 0, end;
    while ((end = output.indexOf('\n', start)) >= 0) {
        recordJsonLine(output.mid(start, end - start));
        start = end + 1;
    }
}

} // namespace clitest
