// Fixed low-level errors of the filesystem store, recognised by identity.
// toObjectErr (object_api_errors.h) turns them into object-layer records.
#pragma once

#include "pkg/base/error.h"

namespace vorerero::cmd {

extern const Error errVolumeNotFound;      // a bucket's directory does not exist
extern const Error errVolumeNotEmpty;      // a bucket directory still holds entries
extern const Error errVolumeExists;        // a bucket directory exists already
extern const Error errDiskFull;            // the free-space threshold is reached
extern const Error errFileAccessDenied;    // the file may not be accessed
extern const Error errFileParentIsFile;    // a directory on the path is a file
extern const Error errIsNotRegular;        // the path names a directory
extern const Error errFileNotFound;        // the object's file does not exist
extern const Error errFileNameTooLong;     // too long for the file system
extern const Error errDataTooLarge;        // larger than allowed
extern const Error errDataTooSmall;        // smaller than declared
extern const Error errBadArguments;        // an empty path, absent reader, negative offset
extern const Error errUnexpected;          // a state that should not occur
extern const Error errCorruptedFormat;     // a metadata file of no known version
extern const Error errDiskNotFound;        // the volume of a path does not exist
extern const Error errFaultyRemoteDisk;    // a remote volume failed
extern const Error errFaultyDisk;          // the system reported an I/O error
extern const Error errDiskAccessDenied;    // a directory cannot be made
extern const Error errVolumeAccessDenied;  // a bucket directory cannot be read
extern const Error errCrossDeviceLink;     // a rename crossed file systems
extern const Error errDiskTooSmall;        // the store's volume is too small
extern const Error errPartsMissing;        // an upload lacks parts to append
extern const Error errAppendPartsTimeout;  // an upload's append worker has ended
extern const Error errWalkAbort;           // a directory walk was ended

}  // namespace vorerero::cmd
