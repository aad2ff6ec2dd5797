/*
 * Reads a manifest that serves several devices into a map from system type and subtype to file
 * list, and answers the device and file queries from that map. Images and the changelog are read
 * from the archive on request, so it must still be open then. The changelog's member name is known
 * only once the manifest has been parsed.
 */
#include "bundle/multibundle.h"

#include "bundle/manifestreader.h"

#include "log/log.h"

Multibundle::~Multibundle() {
    close();
}

bool Multibundle::open(const QString& path) {
    if (!m_archive.open(path))
        return false;
    const QByteArray data = m_archive.readFile(QStringLiteral("manifest.xml"), ZipArchive::kMaxManifestSize);
    if (data.isEmpty()) {
        logMessage(LOG_ERROR, "Unable to open manifest");
        return false;
    }
    return parseManifest(data);
}

void Multibundle::close() {
    m_archive.close();
}

int32_t Multibundle::bundleCount() const {
    return static_cast<int32_t>(m_bundles.size());
}

QList<SystemType> Multibundle::systemTypes() const {
    return m_bundles.keys();
}

QList<FileDescriptor> Multibundle::files(const SystemType& systemType) const {
    // An unknown system type gives an empty list, and the lookup adds no entry to the map.
    return m_bundles.value(systemType);
}

QByteArray Multibundle::readFile(const QString& name) {
    return m_archive.readFile(name);
}

int64_t Multibundle::declaredSize(const QString& name) {
    return m_archive.declaredSize(name);
}

QString Multibundle::changelog() {
    const QByteArray data = readFile(m_changelogName);
    if (data.isNull())
        return QString();
    const int end = data.indexOf('\0');
    // The 7 bytes "abc", zero, "def" give "abc"; without a zero byte the index is -1 and the whole
    // member is used.
    return QString::fromUtf8(end < 0 ? data : data.left(end));
}

bool Multibundle::parseManifest(const QByteArray& data) {
    QDomDocument doc;
    if (!manifest::parse(data, doc))
        return false;
    const QDomElement root = doc.firstChildElement(QStringLiteral("firmware_multibundle"));
    // A single-device file stops here when openFirmwareFile makes its first attempt, so this error
    // in the log does not by itself mean the file is bad.
    if (root.isNull()) {
        logMessage(LOG_ERROR, "Unable find multibundle tag in firmware manifest");
        return false;
    }
    const QDomElement meta = root.firstChildElement(QStringLiteral("meta_data"));
    if (meta.isNull()) {
        logMessage(LOG_ERROR, "No meta_data found in manifest");
        return false;
    }
    m_metaData.comment = manifest::childText(meta, QStringLiteral("comment"));
    m_metaData.bundle_id = manifest::childText(meta, QStringLiteral("bundle_id"));
    // Without a changelog element the lookup yields a null element, whose attribute is an empty
    // string, so parsing goes on.
    m_changelogName =
        root.firstChildElement(QStringLiteral("changelog")).attribute(QStringLiteral("filename"));

    const QDomNodeList bundles = root.elementsByTagName(QStringLiteral("bundle"));
    for (int b = 0; b < bundles.count(); ++b) {
        const QDomNode bundleNode = bundles.item(b);
        if (!bundleNode.isElement()) {
            logMessage(LOG_WARNING, "Invalid bundle descriptor node");
            continue;
        }
        const QDomElement bundle = bundleNode.toElement();
        // A missing or non-numeric attribute parses to 0, so a bundle with device_type 202 and no
        // subarch is stored as 202/0.
        const int32_t deviceType = bundle.attribute(QStringLiteral("device_type")).toInt(nullptr, 10);
        const int32_t subtype = bundle.attribute(QStringLiteral("subarch")).toInt(nullptr, 10);
        logMessage(LOG_DEBUG, "Found bundle, system type: %d/%d", deviceType, subtype);

        QList<FileDescriptor> files;
        const QDomNodeList nodes = bundle.elementsByTagName(QStringLiteral("file"));
        for (int i = 0; i < nodes.count(); ++i) {
            const QDomNode node = nodes.item(i);
            if (!node.isElement()) {
                logMessage(LOG_WARNING, "Invalid file descriptor node");
                continue;
            }
            // True makes the reader take the encryption attributes as well; the debug line below
            // logs just the name, because the descriptor now holds key material.
            FileDescriptor file = manifest::readFileDescriptor(node.toElement(), true);
            logMessage(LOG_DEBUG, "Found file: %s", file.name.toUtf8().constData());
            files.append(file);
        }
        // Inserting replaces: if 202/1 appears twice, first with 3 files and then with 2, the
        // later 2 remain and bundleCount counts one entry.
        m_bundles.insert(SystemType(deviceType, subtype), files);
    }
    return true;
}
