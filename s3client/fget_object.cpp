// Downloading an object into a local file through a part file.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "s3client/client.h"
#include "s3client/part_file.h"
#include "s3client/pkg/s3utils/utils.h"

namespace s3client {

namespace {

using vorerero::Unexpected;
namespace errors = vorerero::errors;
namespace io = vorerero::io;

// Every missing directory of the path, each with 0700.
Error makeParents(const std::string& dir) {
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    prefix = dir.substr(0, pos);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return errors::Errorf("mkdir {}: {}", prefix, std::strerror(errno));
    }
  }
  return {};
}

// "bytes <first>-..." of a Content-Range value.
bool rangeStartsAt(const std::string& contentRange, int64_t first) {
  return contentRange.starts_with("bytes " + std::to_string(first) + "-");
}

}  // namespace

Error Client::FGetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                         const std::string& filePath, GetObjectOptions opts) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(object));
  struct stat st {};
  if (::stat(filePath.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return errInvalidArgument("fileName is a directory.");
  } else if (errno != ENOENT) {
    return errors::Errorf("stat {}: {}", filePath, std::strerror(errno));
  }
  if (const size_t slash = filePath.rfind('/'); slash != std::string::npos && slash > 0) {
    VORERERO_RETURN_IF_ERROR(makeParents(filePath.substr(0, slash)));
  }

  VORERERO_TRY(const ObjectInfo info, StatObject(ctx, bucket, object, opts));
  // Removed on every way out below unless it takes the target's name.
  VORERERO_TRY(std::unique_ptr<partFile> part, partFile::Open(partFileName(filePath, info.ETag)));
  VORERERO_TRY(const int64_t have, part->Size());
  if (have > 0) VORERERO_RETURN_IF_ERROR(opts.SetRange(have, 0));
  // The bytes must be those of the object examined, not of one that
  // replaced it since (their ETag names the part file).
  if (!info.ETag.empty()) VORERERO_RETURN_IF_ERROR(opts.SetMatchETag(info.ETag));

  VORERERO_TRY(ObjectReply reply, getObject(ctx, bucket, object, opts));
  // A provider that ignores the range answers the whole object (200, with
  // or without a Content-Range); appended, it would corrupt the part file.
  // The download fails and the part file goes: restarting on that reply
  // would trust a provider that already answered other than asked.
  if (have > 0 && (reply.StatusCode != 206 || !rangeStartsAt(http::HeaderGet(reply.Header, "Content-Range"), have))) {
    (void)reply.Body->Close();
    return errors::Errorf("the reply for {}/{} does not start at byte {} of the object", bucket, object, have);
  }
  Result<int64_t> copied =
      reply.Info.Size >= 0 ? io::CopyN(*part, *reply.Body, reply.Info.Size) : io::Copy(*part, *reply.Body);
  (void)reply.Body->Close();
  if (!copied) return copied.error();
  if (info.Size >= 0 && have + *copied != info.Size) {
    return errUnexpectedEOF(have + *copied, info.Size, bucket, object);
  }

  return part->RenameAndClose(filePath);
}

}  // namespace s3client
