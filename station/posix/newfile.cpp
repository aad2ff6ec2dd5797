/*
 * Makes a file in two stages: the contents go into a hidden temporary file beside the target and
 * are flushed, and only then does that file take its final name. makeNewFile drives both stages,
 * and writeNewFile runs it with a byte array as the contents. Claims report failure through errno,
 * by which makeNewFile tells a taken name from a real error, so nothing may disturb errno between
 * a failed claim and that test. An error return after the temporary file was made removes it
 * first.
 */
#include "station/newfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace station {

namespace {

QString systemError(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

// Opens the path afresh, so what is flushed is whatever file has that name now, whoever wrote it.
// With O_DIRECTORY in `flags` it does the same for a folder.
bool syncPath(const QByteArray& path, int flags) {
    const int fd = ::open(path.constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Gives `from` the name `to` unless `to` exists; errno EEXIST when it does.
bool renameNoReplace(const QByteArray& from, const QByteArray& to) {
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // These codes are taken to mean that the kernel or the file system lacks the flag. Any other,
    // EEXIST among them, is the answer and goes back to the caller in errno.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
    // A file system without that rename: a hard link is as exclusive.
    if (::link(from.constData(), to.constData()) == 0) {
        ::unlink(from.constData());
        return true;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP)
        return false;
    // No hard links either (FAT): claim the name empty, then move the whole file over it.
    const int fd = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // O_EXCL makes the open above the exclusive step: a taken name fails here with EEXIST.
    if (fd < 0)
        return false;
    ::close(fd);
    if (::rename(from.constData(), to.constData()) == 0)
        return true;
    // unlink may set errno, and the caller decides by it, so the rename's code is kept across the
    // clean-up.
    const int saved = errno;
    ::unlink(to.constData());
    errno = saved;
    return false;
}

} // namespace

QString numberedName(const QString& path, int number) {
    if (number <= 1)
        return path;
    const QFileInfo info(path);
    const QString name = info.fileName();
    const int dot = name.lastIndexOf('.');
    // With number 2, "a.tar.gz" gives "a.tar-2.gz" and "README" gives "README-2". A leading full
    // stop starts no extension: ".conf" gives ".conf-2".
    const QString numbered = dot > 0 ? QString("%1-%2%3").arg(name.left(dot)).arg(number).arg(name.mid(dot))
                                     : QString("%1-%2").arg(name).arg(number);
    return QDir(info.path()).filePath(numbered);
}

NewFile makeNewFile(const QString& givenPath, TakenName taken,
                    const std::function<bool(const QString& temporaryPath, QString* error)>& fill,
                    const std::function<QString()>& pathWhenFilled) {
    NewFile result;
    const QFileInfo info(givenPath);
    const QString folder = info.absolutePath();
    // Hidden, and unique to this call: created exclusively, with the permissions any new file gets.
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = QFile::encodeName(
            QDir(folder).filePath(QString(".%1.%2.part")
                                      .arg(info.fileName())
                                      .arg(QRandomGenerator::global()->generate64(), 0, 36)));
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name clash is worth another random number; any other error, such as a missing
        // folder, ends the loop at once.
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        result.error = QString("Unable to create a file in %1: %2").arg(folder, systemError(errno));
        return result;
    }
    ::close(fd);
    const QString temporaryPath = QFile::decodeName(temporary);
    QString error;
    if (!fill(temporaryPath, &error)) {
        ::unlink(temporary.constData());
        result.error = error.isEmpty() ? QString("Unable to write %1").arg(temporaryPath) : error;
        return result;
    }
    // Must come before the claim, or a power cut could leave the final name on a file whose data
    // never reached the disk.
    if (!syncPath(temporary, O_RDONLY)) {
        const int saved = errno;
        ::unlink(temporary.constData());
        result.error = QString("Unable to write %1: %2").arg(temporaryPath, systemError(saved));
        return result;
    }
    const QString path = pathWhenFilled ? pathWhenFilled() : givenPath;
    const int tries = taken == TakenName::NextFree ? kMaxNumberedNames : 1;
    // NextFree tries the plain name, then -2 up to -999, by claiming and not by looking first, so
    // a name taken meanwhile costs just one more turn.
    for (int n = 1; n <= tries; ++n) {
        const QString candidate = taken == TakenName::NextFree ? numberedName(path, n) : path;
        const QByteArray name = QFile::encodeName(candidate);
        const bool claimed = taken == TakenName::Replace
                                 ? ::rename(temporary.constData(), name.constData()) == 0
                                 : renameNoReplace(temporary, name);
        if (claimed) {
            syncPath(QFile::encodeName(folder), O_RDONLY | O_DIRECTORY); // the name itself on the disk
            result.ok = true;
            result.path = candidate;
            return result;
        }
        if (errno != EEXIST) {
            const int saved = errno;
            ::unlink(temporary.constData());
            result.error =
                QString("Unable to name %1 %2: %3").arg(temporaryPath, candidate, systemError(saved));
            return result;
        }
    }
    ::unlink(temporary.constData());
    // Reached only when every try met EEXIST.
    result.taken = taken == TakenName::Refuse;
    result.error = taken == TakenName::Refuse
                       ? QString("%1 already exists").arg(path)
                       : QString("no free name for %1 (up to -%2)").arg(path).arg(kMaxNumberedNames);
    return result;
}

NewFile writeNewFile(const QString& path, const QByteArray& bytes, TakenName taken) {
    return makeNewFile(path, taken, [&bytes](const QString& temporaryPath, QString* error) {
        QFile file(temporaryPath);
        // A short write counts as a failure, and the flush brings out buffered errors while they
        // can still be reported.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() ||
            !file.flush()) {
            *error = QString("Unable to write %1: %2").arg(temporaryPath, file.errorString());
            return false;
        }
        return true;
    });
}

} // namespace station
