/*
 * Resolves a manifest entry to a file system and a type code through a chain of checks that
 * returns at the first failure. The target is filled only as far as the checks got, so after an
 * early failure fs may be null or code still -1, and a caller looks at writable() before using
 * either.
 */
#include "tasks/imagetarget.h"

#include "tasks/taskcommon.h"

ImageTarget locateImage(const FilesystemManager& manager, const FileDescriptor& file) {
    ImageTarget target;
    target.position = static_cast<int32_t>(file.media_num); // a number past 2^31 is a negative place
    target.fs = manager.fileSystemAt(target.position);
    if (!target.fs) {
        target.problem = QString("Invalid media number %1 for %2: the device has %3 file systems")
                             .arg(file.media_num)
                             .arg(file.name)
                             .arg(manager.fileSystemCount());
        return target;
    }
    // The manifest's type is not resolved yet at this point, so the reason is asked for with code
    // 0.
    if (!target.fs->isDescribed()) {
        target.problem = QString("Medium %1 cannot be written: %2")
                             .arg(target.position)
                             .arg(QString::fromStdString(target.fs->whyNotWritable(0)));
        return target;
    }
    if (!standardFileTypeCode(file.type, target.code)) {
        target.code = -1;
        target.problem = QString("Unknown file type %1 of %2").arg(file.type, file.name);
        return target;
    }
    // Unlike the checks above, a refusal here leaves fs and code both set beside the problem.
    const std::string why = target.fs->whyNotWritable(target.code);
    if (!why.empty())
        target.problem = QString("%1 (%2) cannot be written to the %3 on medium %4: %5")
                             .arg(file.name, file.type, target.fs->kindName())
                             .arg(target.position)
                             .arg(QString::fromStdString(why));
    return target;
}
