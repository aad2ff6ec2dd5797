#pragma once
// New files that several processes of a station may make at once in one folder (backups, settings
// copies, reports): each is written whole under a temporary name of its own, then claims its final
// name in one step that fails when the name is taken (renameat2 with RENAME_NOREPLACE, else link),
// so two processes never both get one name, none replaces another's file, and nobody sees half a file.
//
// Blocks on the file system only. Any thread.

#include <QByteArray>
#include <QString>

#include <functional>

namespace station {

// What to do when the final name is taken.
enum class TakenName {
    Refuse,   // fail (the error says the file exists)
    NextFree, // take the first free of NAME-2.EXT, NAME-3.EXT, ... (up to kMaxNumberedNames)
    Replace,  // replace it in one step (a report the operator named: a reader sees the old or the new)
};

constexpr int kMaxNumberedNames = 999;

struct NewFile {
    bool ok = false;
    bool taken = false; // with TakenName::Refuse: the name exists (`error` says so)
    QString path;       // the name claimed
    QString error;      // why no file was made; nothing is left behind then
};

// Writes the file at `path` (its folder must exist): `fill` writes the temporary file at the path it
// is given (created empty, in the same folder) and returns false with the reason in `*error`; the
// file is flushed to the disk before it takes its name.
// `pathWhenFilled`, when set, gives the name to claim (in the same folder) once the file is filled,
// for a file whose name is known only from what was written (`path` then names the folder and the
// temporary file).
NewFile makeNewFile(const QString& path, TakenName taken,
                    const std::function<bool(const QString& temporaryPath, QString* error)>& fill,
                    const std::function<QString()>& pathWhenFilled = nullptr);

// makeNewFile with `bytes` as the contents.
NewFile writeNewFile(const QString& path, const QByteArray& bytes, TakenName taken);

// The name `number` of the numbered names of `path`: `path` itself for 1, else NAME-N.EXT (the
// extension being what follows the last full stop of the file name).
QString numberedName(const QString& path, int number);

} // namespace station
