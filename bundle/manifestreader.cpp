#include "bundle/manifestreader.h"

#include "log/log.h"

#include <QXmlStreamReader>

namespace manifest {

namespace {

// Counts the element depth without building a tree (the stream reader keeps its own stack, the DOM
// recurses per level). Returns false, with the reason and position, when `kMaxDepth` is exceeded or
// when the reader stops before the end: the DOM parser accepts some documents the stream reader
// rejects (another XML version, an unknown encoding, a repeated attribute), and a document whose
// depth was not counted to its end could nest deep enough to overflow the stack.
bool depthWithinLimit(const QByteArray& data, QString& error, int& line, int& column) {
    QXmlStreamReader reader(data);
    int depth = 0;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            if (++depth > kMaxDepth) {
                error = QStringLiteral("elements nested deeper than %1 levels").arg(kMaxDepth);
                line = static_cast<int>(reader.lineNumber());
                column = static_cast<int>(reader.columnNumber());
                return false;
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    if (reader.hasError()) {
        error = reader.errorString();
        line = static_cast<int>(reader.lineNumber());
        column = static_cast<int>(reader.columnNumber());
        return false;
    }
    return true;
}

} // namespace

bool parse(const QByteArray& data, QDomDocument& doc) {
    QString error;
    int line = 0;
    int column = 0;
    if (!depthWithinLimit(data, error, line, column)) {
        // The reason is already in `error`.
    } else if (doc.setContent(data, false, &error, &line, &column)) {
        return true;
    }
    logMessage(LOG_ERROR, "FirmwareBundle: unable to parse manifest: %s (%d/%d)",
               error.toLocal8Bit().constData(), line, column);
    return false;
}

QString childText(const QDomElement& parent, const QString& name) {
    return parent.firstChildElement(name).text();
}

FileDescriptor readFileDescriptor(const QDomElement& element, bool secureFields) {
    FileDescriptor file;
    file.name = element.attribute(QStringLiteral("name"));
    file.type = element.attribute(QStringLiteral("type"));
    file.media_num = element.attribute(QStringLiteral("media_num")).toUInt(nullptr, 10);
    file.invariant_filename_key = element.attribute(QStringLiteral("invariant_filename_key"));
    file.invariant_filename_value = element.attribute(QStringLiteral("invariant_filename_value"));
    file.version_id = element.attribute(QStringLiteral("version_id"));
    file.format = element.attribute(QStringLiteral("format"));
    if (secureFields) {
        file.encrypted = element.attribute(QStringLiteral("encrypted")) == QLatin1String("true");
        file.file_number = element.attribute(QStringLiteral("file_number")).toUInt(nullptr, 10);
        file.hash = QByteArray::fromHex(element.attribute(QStringLiteral("hash")).toLatin1());
        file.file_key = QByteArray::fromHex(element.attribute(QStringLiteral("file_key")).toLatin1());
        file.iv = QByteArray::fromHex(element.attribute(QStringLiteral("iv")).toLatin1());
    }
    return file;
}

} // namespace manifest
