/*
 * Defines the fixed error values that the storage layer returns and other code compares against.
 * Each errors::New call creates a value of its own, so a second one with the same text does not
 * match. Code must therefore return these objects and not build a lookalike from the message.
 */
#include "cmd/errors/storage_errors.h"

namespace vorerero::cmd {

// A const at namespace scope is private to its source file by default. The extern declarations in
// the included header give these definitions external linkage, so the include is needed for
// linking.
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
// This text reaches console users: toWebAPIError sends it as the description of a 400
// InvalidArgument reply, so rewording it changes that reply.
const Error errBadArguments = errors::New("Invalid arguments specified");
const Error errUnexpected = errors::New("Unexpected error, please report this issue to the vorerero maintainers");
const Error errCorruptedFormat = errors::New("corrupted backend format");
const Error errDiskNotFound = errors::New("disk not found");
const Error errFaultyRemoteDisk = errors::New("remote disk is faulty");
const Error errFaultyDisk = errors::New("disk is faulty");
const Error errDiskAccessDenied = errors::New("disk access denied");
const Error errVolumeAccessDenied = errors::New("volume access denied");
const Error errCrossDeviceLink =
    errors::New("Rename across devices not allowed, please fix your backend configuration");
const Error errDiskTooSmall = errors::New("The disk size is less than the minimum threshold");
const Error errPartsMissing = errors::New("required parts missing");
const Error errAppendPartsTimeout = errors::New("appendParts go-routine timeout");
const Error errWalkAbort = errors::New("treeWalk abort");

}  // namespace vorerero::cmd
