#include "tasks/secureupgrade.h"

#include "bundle/bundleimages.h"
#include "bundle/firmwarefile.h"
#include "tasks/taskcommon.h"

#include <QObject>

SecureUpgrade buildSecureUpgrade(GenericBundle& bundle, const SystemType& systemType) {
    SecureUpgrade up;
    if (!bundleServes(bundle, systemType)) {
        up.reason = invalidSystemTypeText(bundle, systemType);
        return up;
    }
    const QList<FileDescriptor> files = bundle.files(systemType);
    const BundleImages read = readBundleImages(bundle, files);
    if (!read.ok) {
        up.reason = read.error;
        return up;
    }
    for (int i = 0; i < files.size(); ++i) {
        // Secure bootloaders' images are read whole: they are small, and the flow signs over them.
        SecureStep step{files[i], read.images[i].readAll(), QString()};
        if (step.bytes.size() % kSecureBlockBytes != 0)
            step.problem = QString("Invalid file size: %1 is %2 bytes, not a multiple of %3")
                               .arg(step.file.name)
                               .arg(step.bytes.size())
                               .arg(kSecureBlockBytes);
        if (!step.problem.isEmpty() && up.reason.isEmpty())
            up.reason = step.problem;
        up.files.append(step);
    }
    return up;
}
