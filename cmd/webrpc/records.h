// The argument records of the console methods, each with the keys its
// params decode from (Fields). Reply records are written by the method
// that answers them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cmd/webrpc/params.h"

namespace vorerero::cmd::webrpc {

// The argument of a method that takes nothing.
struct WebGenericArgs {
  // Reads no key, so whatever members the params object has are ignored.
  void Fields(ParamReader&) {}
};

// Sign-in.
struct LoginArgs {
  std::string Username;
  std::string Password;
  std::string NewPassword;
  void Fields(ParamReader& p) {
    p.Field("username", Username);
    p.Field("password", Password);
    // Left empty when absent, so the method cannot tell a missing key from an empty string. The
    // same holds for the other string fields in these records.
    p.Field("newPassword", NewPassword);
  }
};

// Buckets and backends.
struct GetBucketInfoArgs {
  std::string BucketName;
  void Fields(ParamReader& p) { p.Field("bucketName", BucketName); }
};
struct BackendIDArgs {  // VorereroListBackendBucketsArgs and GetBackendInfoArgs
  // GetSimpleRegions takes an empty id as a request for the simple regions of all backends, and a
  // malformed one as a bad request.
  std::string BackendID;
  void Fields(ParamReader& p) { p.Field("backendID", BackendID); }
};

// Objects.
struct ListObjectsArgs {
  std::string BucketName;
  std::string Prefix;
  // Where the listing resumes: the nextmarker of the previous reply goes here, and the reply
  // echoes it as marker.
  std::string Marker;
  void Fields(ParamReader& p) {
    p.Field("bucketName", BucketName);
    p.Field("prefix", Prefix);
    p.Field("marker", Marker);
  }
};
struct ListObjectVersionsArgs {
  std::string BucketName;
  std::string Prefix;
  std::string KeyMarker;
  // Goes together with KeyMarker, since a page can end between two versions of one key. The next
  // page needs both nextmarker and nextversionidmarker from the reply.
  std::string VersionIDMarker;
  void Fields(ParamReader& p) {
    p.Field("bucketName", BucketName);
    p.Field("prefix", Prefix);
    p.Field("marker", KeyMarker);
    p.Field("versionIDMarker", VersionIDMarker);
  }
};
struct WebObjectVersion {
  std::string Name;  // a key, a folder ending in "/", or "" for the whole bucket
  // In RemoveObject a non-empty id calls for s3:DeleteObjectVersion, even when VersionDelete is
  // false. The version listing writes "null" for an object without an id, and that text can be
  // sent back here.
  std::string VersionID;
  void Fields(ParamReader& p) {
    p.Field("name", Name);
    p.Field("versionID", VersionID);
  }
};
struct RemoveObjectArgs {
  std::vector<WebObjectVersion> Objects;
  std::string BucketName;
  // When true, RemoveObject asks for the version right on every entry, and a folder walk lists and
  // removes each version. When false, a walk lists current objects and deletes them without a
  // version id.
  bool VersionDelete = false;
  void Fields(ParamReader& p) {
    p.Field("objects", Objects);
    // Spelled in lower case here, but a client sending "bucketName" is understood too, because
    // ParamReader falls back to matching without regard to case.
    p.Field("bucketname", BucketName);
    p.Field("versionDelete", VersionDelete);
  }
};

// Transfer links.
struct CreateObjectDownloadURLArgs {
  std::string HostName;
  std::string BucketName;
  std::string ObjectName;
  std::string VersionID;
  // An absent key and an explicit 0 look the same to the method.
  int64_t Expiry = 0;
  void Fields(ParamReader& p) {
    p.Field("host", HostName);
    // Case folding does not bridge different words: "bucketName" is ignored here, while the zip
    // link record below reads just that key.
    p.Field("bucket", BucketName);
    p.Field("object", ObjectName);
    p.Field("versionID", VersionID);
    p.Field("expiry", Expiry);
  }
};
struct CreateZipDownloadURLArgs {
  std::string HostName;
  std::string BucketName;
  // Same entry record as RemoveObjectArgs, so each item carries "name" and "versionID".
  std::vector<WebObjectVersion> Objects;
  std::string Prefix;
  int64_t Expiry = 0;
  void Fields(ParamReader& p) {
    p.Field("host", HostName);
    p.Field("bucketName", BucketName);
    p.Field("objects", Objects);
    p.Field("prefix", Prefix);
    p.Field("expiry", Expiry);
  }
};
struct PresignedGetArgs {
  std::string HostName;
  std::string BucketName;
  std::string ObjectName;
  int64_t Expiry = 0;
  void Fields(ParamReader& p) {
    p.Field("host", HostName);
    p.Field("bucket", BucketName);
    p.Field("object", ObjectName);
    p.Field("expiry", Expiry);
  }
};
// The body of a zip download (not a method's params, decoded the same way).
struct DownloadZipArgs {
  std::vector<WebObjectVersion> Objects;
  std::string Prefix;
  std::string BucketName;
  // Off unless the body sets it, since an absent key keeps the default.
  bool VersionDownload = false;
  void Fields(ParamReader& p) {
    p.Field("objects", Objects);
    p.Field("prefix", Prefix);
    p.Field("bucketname", BucketName);
    p.Field("versionDownload", VersionDownload);
  }
};

// Multipart uploads.
struct ListMultipartUploadsArgs {
  std::string BucketName;
  void Fields(ParamReader& p) { p.Field("bucketName", BucketName); }
};
struct ListObjectPartsArgs {
  std::string BucketName;
  std::string ObjectName;
  std::string UploadID;
  // S3 numbers parts from 1, so the default 0 lies before the first part.
  int64_t PartNumberMarker = 0;
  int64_t MaxParts = 0;
  void Fields(ParamReader& p) {
    p.Field("bucketName", BucketName);
    p.Field("objectName", ObjectName);
    p.Field("uploadId", UploadID);
    p.Field("partNumberMarker", PartNumberMarker);
    p.Field("maxParts", MaxParts);
  }
};
struct AbortMultipartUploadArgs {
  std::string BucketName;
  std::string ObjectName;
  std::string UploadID;
  void Fields(ParamReader& p) {
    p.Field("bucketName", BucketName);
    p.Field("objectName", ObjectName);
    p.Field("uploadId", UploadID);
  }
};

// Object metadata.
struct ObjectMetadataArgs {
  std::string Bucket;
  std::string Object;
  std::string VersionID;
  void Fields(ParamReader& p) {
    p.Field("bucket", Bucket);
    p.Field("object", Object);
    p.Field("versionID", VersionID);
  }
};
struct SetObjectMetadataArgs {
  std::string Bucket;
  std::string Object;
  // Decoded as a whole: one value that is not a string fails the call. An absent key and {} both
  // give an empty map.
  std::map<std::string, std::string> UserDefined;
  // No version key is read, so a "versionID" sent along is ignored as unknown.
  void Fields(ParamReader& p) {
    p.Field("bucket", Bucket);
    p.Field("object", Object);
    p.Field("userDefined", UserDefined);
  }
};

}  // namespace vorerero::cmd::webrpc
