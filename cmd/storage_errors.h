// Fixed low-level errors of the filesystem store, recognised by identity.
// toObjectErr (object_api_errors.h) turns them into object-layer records.
#pragma once

#include "pkg/base/error.h"

namespace vorerero::cmd {

extern const Error errVolumeNotFound;     // a bucket's directory does not exist
extern const Error errVolumeNotEmpty;     // a bucket directory still holds entries
extern const Error errVolumeExists;       // a bucket directory exists already
extern const Error errDiskFull;           // the free-space threshold is reached
extern const Error errFileAccessDenied;   // the file may not be accessed
extern const Error errFileParentIsFile;   // a directory on the path is a file
extern const Error errIsNotRegular;       // the path names a directory
extern const Error errFileNotFound;       // the object's file does not exist
extern const Error errFileNameTooLong;    // too long for the file system
extern const Error errDataTooLarge;       // larger than allowed
extern const Error errDataTooSmall;       // smaller than declared

}  // namespace vorerero::cmd
