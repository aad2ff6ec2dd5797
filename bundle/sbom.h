#pragma once
// The software bill of materials a firmware file may carry: a member sbom.cdx.json (CycloneDX JSON)
// or NAME.spdx.json (SPDX JSON). It describes the file for the operator; no upload writes it to a
// unit (uploads write only the images the manifest lists).

#include <QString>

struct Sbom {
    bool present = false;
    QString member;     // the archive member
    QString format;     // "CycloneDX 1.5", "SPDX-2.3"
    QString name;       // what it describes (CycloneDX: metadata.component.name; SPDX: name)
    int components = 0; // CycloneDX components, SPDX packages
    QString problem;    // when the member is there but is not such a document
};

// The SBOM of the firmware file at `path` (the first member of either name). Reads the archive's
// directory and that member only; never throws.
Sbom readSbom(const QString& path);
