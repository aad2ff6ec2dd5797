#pragma once
// Where an image of a firmware bundle goes on a standard bootloader, and whether it can go there
// at all. The upgrade, its plan and its verification all ask this one place, so that they agree.

#include "bundle/filedescriptor.h"
#include "storage/filesystemmanager.h"

#include <QString>

#include <cstdint>
#include <memory>

struct ImageTarget {
    int32_t position = -1;          // the manifest's media number: a place in the file system list
    std::shared_ptr<Filesystem> fs; // the file system there; empty when the number names none
    int32_t code = -1;              // the file type code of the manifest's type; -1 when unknown
    QString problem;                // why the image can never be written there; empty when it can

    bool writable() const { return problem.isEmpty(); }
};

// Looks the image up in `manager`'s list; reads nothing from the device. The problems, in the
// order they are checked: a media number outside the list, a medium the device did not describe,
// an unknown manifest type, a type the file system would not list.
ImageTarget locateImage(const FilesystemManager& manager, const FileDescriptor& file);
