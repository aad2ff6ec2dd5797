#pragma once
// Pieces of manifest reading shared by both bundle kinds.

#include "bundle/filedescriptor.h"

#include <QDomDocument>
#include <QDomElement>

namespace manifest {

// Elements may nest no deeper than this; real manifests use a handful of levels, and the DOM
// recurses per level.
constexpr int kMaxDepth = 256;

// Parses `data` into `doc`. On failure logs "FirmwareBundle: unable to parse manifest: %s (%d/%d)"
// at LOG_ERROR and returns false. A manifest nested deeper than kMaxDepth fails the same way, and so
// does one whose depth could not be counted to its end (the stream reader's error is reported).
bool parse(const QByteArray& data, QDomDocument& doc);

// Text of the first child element named `name`; empty when there is none.
QString childText(const QDomElement& parent, const QString& name);

// The attributes of a "file" element. With `secureFields` false (single-device bundles) the
// encryption attributes are not read and keep their defaults.
FileDescriptor readFileDescriptor(const QDomElement& element, bool secureFields);

} // namespace manifest
