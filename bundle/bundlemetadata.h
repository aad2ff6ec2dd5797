#pragma once
// The manifest's "meta_data": free-text comment and bundle identifier.

#include <QString>

struct BundleMetaData {
    QString comment;
    QString bundle_id;
};
