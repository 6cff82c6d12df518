// The library's public uploads: the path choice and the single PUT.
#include <memory>
#include <optional>
#include <vector>

#include "pkg/base/encoding.h"
#include "pkg/mimedb/mimedb.h"
#include "s3client/client.h"
#include "s3client/operation_helpers.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/upload_file.h"
#include "s3client/upload_sizing.h"
#include "s3client/utils.h"

namespace s3client {

namespace {

using vorerero::Unexpected;
namespace errors = vorerero::errors;
namespace io = vorerero::io;

// An upload without multipart is a single PUT, and its length has to be known before it is sent.
const Error kSizeNeededWithoutMultipart = errors::New("object size must be provided with disable multipart upload");

// The extension of the path's last element, without its dot ("" for none).
std::string_view extensionOf(std::string_view path) {
  // The last dot counts only when it comes after the last separator: a/b.tar.gz gives gz, while
  // dir.d/file has its dot in the directory name and gives nothing.
  const size_t sep = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return path.substr(dot + 1);
}

}  // namespace

Result<UploadInfo> Client::PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                     io::Reader& reader, int64_t size, const PutObjectOptions& opts) {
  if (size < 0 && opts.DisableMultipart) return Unexpected(kSizeNeededWithoutMultipart);
  // Checked before a path is chosen, so invalid options fail with the reader still untouched.
  VORERERO_RETURN_IF_ERROR(opts.validate());
  return putObjectCommon(ctx, bucket, object, reader, size, opts);
}

// The options are taken by value, so filling in a content type does not change the caller's copy.
// Both names are checked before the file is opened.
Result<UploadInfo> Client::FPutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                      const std::string& filePath, PutObjectOptions opts) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(object));
  VORERERO_TRY(std::unique_ptr<uploadFile> file, uploadFile::Open(filePath));
  VORERERO_TRY(int64_t size, file->Size());
  // A content type set by the caller wins; the extension is used only when there is none.
  if (opts.ContentType.empty()) opts.ContentType = vorerero::mimedb::TypeByExtension(extensionOf(filePath));
  return PutObject(ctx, bucket, object, *file, size, opts);
}

Result<UploadInfo> Client::putObjectCommon(const Context& ctx, const std::string& bucket, const std::string& object,
                                           io::Reader& reader, int64_t size, const PutObjectOptions& opts) {
  switch (chooseUploadPath(s3utils::IsGoogleEndpoint(EndpointURL()), IsV2(), size, opts)) {
    case uploadPath::kTooLarge:
      return Unexpected(errEntityTooLarge(size, kMaxMultipartPutObjectSize, bucket, object));
    case uploadPath::kSinglePut:
      return putObject(ctx, bucket, object, reader, size, opts);
    case uploadPath::kBufferedV2:
      return putObjectMultipart(ctx, bucket, object, reader, size, opts);
    case uploadPath::kStreamNoLength:
      return putObjectMultipartStreamNoLength(ctx, bucket, object, reader, opts);
    case uploadPath::kStream:
      // Leaves the switch for the return below, so the function ends in a return for whatever
      // value was chosen.
      break;
  }
  return putObjectMultipartStream(ctx, bucket, object, reader, size, opts);
}

// Also the fallback after a refused multipart upload, so it makes its own checks and does not
// count on those of putObjectCommon.
Result<UploadInfo> Client::putObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                     io::Reader& reader, int64_t size, const PutObjectOptions& opts) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(object));
  const bool google = s3utils::IsGoogleEndpoint(EndpointURL());
  // Only a Google endpoint may continue with an unknown size, and the next check rules that out
  // when an MD5 is wanted. The buffer further down is therefore never sized from a negative
  // number.
  if (size < 0 && !google) return Unexpected(errEntityTooSmall(size, bucket, object));
  if (opts.SendContentMd5 && google && size < 0) {
    return Unexpected(errInvalidArgument("MD5Sum cannot be calculated with size '-1'"));
  }

  io::Reader* body = &reader;
  std::optional<io::SectionReader> section;
  if (size > 0 && isReadAt(&reader) && !isObject(&reader)) {
    if (auto* seeker = dynamic_cast<Seeker*>(&reader)) {
      // Moves nothing and returns the current position, so the section begins where the stream
      // stands. At position 5 with size 20 it covers bytes 5 to 24.
      auto pos = seeker->Seek(0, 1);
      if (!pos) return Unexpected(errInvalidArgument(pos.error().Message()));
      section.emplace(*dynamic_cast<io::ReaderAt*>(&reader), *pos, size);
      body = &*section;
    }
  }

  std::vector<char> buf;
  std::optional<io::SpanReader> buffered;
  std::string md5;
  if (opts.SendContentMd5) {
    // The whole body is held to hash it; past S3's single-PUT limit the
    // provider refuses it anyway, so nothing that large is allocated.
    if (size > kMaxSinglePutObjectSize) {
      return Unexpected(errEntityTooLarge(size, kMaxSinglePutObjectSize, bucket, object));
    }
    buf.resize(static_cast<size_t>(size));
    auto [n, err] = readFull(*body, buf);
    // Both kinds of early end pass here. The MD5 then covers the n bytes that were read, and the
    // shortfall is caught by exact.Short() below.
    if (err && err != ErrEOF && err != io::ErrUnexpectedEOF) return Unexpected(err);
    auto h = md5Hasher();
    VORERERO_RETURN_IF_ERROR(h->Write(std::span<const char>(buf.data(), n)));
    md5 = vorerero::encoding::Base64Encode(h->Sum());
    buffered.emplace(std::string_view(buf.data(), n));
    body = &*buffered;
  }
  std::unique_ptr<hookReader> hook;
  // Wrapped around the buffer rather than the source, so progress follows the sending and not the
  // earlier read for the hash.
  body = newHook(body, opts.Progress, hook);
  // Exactly size bytes: a longer source sends its first size bytes, a
  // shorter one fails instead of storing a truncated object.
  sizedReader exact(*body, size);
  auto info = putObjectDo(ctx, bucket, object, &exact, md5, "", size, opts);
  // Tested before the outcome of the request and takes precedence over it, so the caller learns
  // that the source was short even if the request failed for that very reason.
  if (exact.Short()) return Unexpected(errUnexpectedEOF(exact.Count(), size, bucket, object));
  return info;
}

}  // namespace s3client
