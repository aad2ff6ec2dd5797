/*
 * Finds the first archive member whose name marks it as an SBOM and reduces its JSON to a format,
 * a name and a component count. Failures are returned in the result, not thrown: an archive that
 * does not open looks the same as one without an SBOM.
 */
#include "bundle/sbom.h"

#include "bundle/ziparchive.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// An SBOM of a firmware file is kilobytes; more is not read.
constexpr uint64_t kMaxSbomBytes = uint64_t(16) << 20;

bool isSbomName(const QString& member) {
    // Only the last path segment counts, in any case: "docs/SBOM.CDX.JSON" matches.
    const QString name = member.section('/', -1).toLower();
    return name == QLatin1String("sbom.cdx.json") || name.endsWith(QLatin1String(".spdx.json"));
}

} // namespace

Sbom readSbom(const QString& path) {
    Sbom sbom;
    ZipArchive archive;
    if (!archive.open(path))
        return sbom;
    for (const QString& member : archive.memberNames()) {
        if (!isSbomName(member))
            continue;
        sbom.present = true;
        sbom.member = member;
        QJsonParseError error{};
        // A member that is refused or damaged comes back null, fails to parse and is reported as
        // not JSON.
        const QJsonDocument doc = QJsonDocument::fromJson(archive.readFile(member, kMaxSbomBytes), &error);
        const QJsonObject root = doc.object();
        // A top-level array parses without error, so the object test is needed too.
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            sbom.problem = QStringLiteral("not a JSON document");
        } else if (root.value("bomFormat").toString() == QLatin1String("CycloneDX")) {
            sbom.format = QStringLiteral("CycloneDX %1").arg(root.value("specVersion").toString());
            sbom.name =
                root.value("metadata").toObject().value("component").toObject().value("name").toString();
            sbom.components = static_cast<int>(root.value("components").toArray().size());
        } else if (root.value("spdxVersion").isString()) {
            sbom.format = root.value("spdxVersion").toString();
            sbom.name = root.value("name").toString();
            sbom.components = static_cast<int>(root.value("packages").toArray().size());
        } else {
            sbom.problem = QStringLiteral("neither a CycloneDX nor an SPDX document");
        }
        // The first match ends the search even when it had a problem; later candidates are not
        // tried.
        break;
    }
    return sbom;
}
