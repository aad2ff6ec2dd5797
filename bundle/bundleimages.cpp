#include "bundle/bundleimages.h"

#include "log/log.h"

#include <QHash>

namespace {

// The key under which the archive finds a member: minizip compares names ignoring ASCII case only.
QByteArray memberKey(const QString& name) {
    QByteArray key = name.toUtf8();
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

BundleImages failure(const QString& text) {
    logMessage(LOG_ERROR, "%s", text.toLocal8Bit().constData());
    BundleImages result;
    result.error = text;
    return result;
}

QString missingText(const QString& name) {
    return QString("File %1 is missing from the firmware file or cannot be read").arg(name);
}

} // namespace

int64_t declaredImagesSize(GenericBundle& bundle, const QList<FileDescriptor>& files) {
    QHash<QByteArray, int64_t> sizes;
    int64_t total = 0;
    for (const FileDescriptor& file : files) {
        const QByteArray key = memberKey(file.name);
        // With a.bin and A.BIN naming one 10-byte member and b.bin of 5 bytes, the total is 15,
        // not 25.
        if (sizes.contains(key))
            continue;
        const int64_t size = bundle.declaredSize(file.name);
        if (size < 0)
            return -1;
        sizes.insert(key, size);
        // Saturates, because a signed overflow would be undefined: a total of INT64_MAX - 10 plus
        // 20 gives INT64_MAX.
        total = size > INT64_MAX - total ? INT64_MAX : total + size;
    }
    return total;
}

BundleImages readBundleImages(GenericBundle& bundle, const QList<FileDescriptor>& files, uint64_t budgetBytes) {
    for (const FileDescriptor& file : files) {
        if (bundle.declaredSize(file.name) < 0)
            return failure(missingText(file.name));
    }
    const int64_t total = declaredImagesSize(bundle, files);
    if (total < 0 || static_cast<uint64_t>(total) > budgetBytes)
        return failure(QString("The images of the firmware file add up to %1 bytes, more than the %2 an "
                               "upgrade may hold")
                           .arg(total)
                           .arg(budgetBytes));

    BundleImages result;
    QHash<QByteArray, ByteSource> read;
    for (const FileDescriptor& file : files) {
        const QByteArray key = memberKey(file.name);
        auto found = read.constFind(key);
        if (found == read.constEnd()) {
            // Read through now, so that a damaged member stops the upgrade before anything is written.
            const ByteSource source = bundle.source(file.name, missingText(file.name));
            if (source.isNull() || !source.check())
                return failure(missingText(file.name));
            found = read.insert(key, source);
        }
        result.images.append(found.value()); // shared: a repeat costs nothing
    }
    result.ok = true;
    return result;
}
