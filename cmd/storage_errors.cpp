/*
 * Creates the fixed store errors, one shared instance each, which are told apart by instance and
 * not by text.
 */
#include "cmd/storage_errors.h"

namespace vorerero::cmd {

// The header's extern declarations give these const objects external linkage; without that include
// they would be private to this file and fail to link elsewhere.
const Error errVolumeNotFound = errors::New("volume not found");
const Error errVolumeNotEmpty = errors::New("volume is not empty");
const Error errVolumeExists = errors::New("volume already exists");
const Error errDiskFull = errors::New("disk path full");
const Error errFileAccessDenied = errors::New("file access denied");
const Error errFileParentIsFile = errors::New("parent is a file");
const Error errIsNotRegular = errors::New("not of regular file type");
const Error errFileNotFound = errors::New("file not found");
const Error errFileNameTooLong = errors::New("file name too long");
const Error errDataTooLarge = errors::New("Object size larger than allowed limit");
const Error errDataTooSmall = errors::New("Object size smaller than expected");

}  // namespace vorerero::cmd
