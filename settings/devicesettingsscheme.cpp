/*
 * Fields are searched and listed in insertion order, so the earliest duplicate wins and keys()
 * repeats a duplicate key.
 */
#include "settings/devicesettingsscheme.h"

SettingsField DeviceSettingsScheme::field(const QString& key) const {
    for (const SettingsField& f : m_fields) {
        if (f.key == key)
            return f;
    }
    return SettingsField();
}

QList<QString> DeviceSettingsScheme::keys() const {
    QList<QString> out;
    for (const SettingsField& f : m_fields)
        out.append(f.key);
    return out;
}
