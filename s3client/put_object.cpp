// Single and chunked uploads, and the headers of an upload.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "pkg/base/ascii.h"
#include "pkg/base/encoding.h"
#include "pkg/base/random.h"
#include "pkg/base/uuid.h"
#include "s3client/client.h"
#include "s3client/operation_helpers.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/pkg/signer/signer.h"
#include "s3client/upload_memory.h"
#include "s3client/utils.h"

namespace s3client {

namespace {

using vorerero::Unexpected;
namespace errors = vorerero::errors;
namespace io = vorerero::io;

using hasherMap = std::unordered_map<std::string, std::unique_ptr<hashWrapper>>;
using sumMap = std::unordered_map<std::string, std::string>;

// RFC 7230 token characters.
bool validHeaderFieldName(std::string_view name) {
  // An empty name would pass the loop below without a single check.
  if (name.empty()) return false;
  static constexpr std::string_view kSpecial = "!#$%&'*+-.^_`|~";
  // The unsigned type matters: std::isalnum is undefined for the negative values a plain char can
  // have.
  for (unsigned char c : name) {
    if (!std::isalnum(c) && kSpecial.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    // Tab is the one control character allowed. CR and LF are refused, so a value cannot end its
    // header line and begin another; bytes from 0x80 up pass.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// A private temporary file that holds a body while it is hashed; closed and
// deleted when it goes out of scope.
class spillFile final : public io::Reader, public io::Writer {
 public:
  // The only way to get a spillFile, since the constructor is private; a failure to open comes
  // back as an error and no object exists.
  static Result<std::unique_ptr<spillFile>> Create() {
    std::error_code ec;
    // The overload with an error code reports a missing directory through ec instead of throwing.
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) return Unexpected(errors::Errorf("temporary directory: {}", ec.message()));
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string path =
          (dir / fmt::format("single$-putobject-single{:09}", vorerero::random::Uint64() % 1000000000)).string();
      // O_EXCL makes open fail when the name is taken, so a file or link that is already there is
      // not used. Mode 0600 keeps other users out, and O_CLOEXEC closes the descriptor in programs
      // started by exec.
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) return std::unique_ptr<spillFile>(new spillFile(fd, std::move(path)));
      // Only a taken name is worth another try; other errors, such as a full disk, would come back
      // for the next name too.
      if (errno != EEXIST) return Unexpected(errors::Errorf("open {}: {}", path, std::strerror(errno)));
    }
    return Unexpected(errors::New("no free name for a temporary upload file"));
  }
  ~spillFile() override {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  Result<size_t> Read(std::span<char> buf) override {
    while (true) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      // A read interrupted by a signal is tried again. At the end of the file read gives 0, which
      // is returned as such.
      if (errno != EINTR) return Unexpected(errors::Errorf("read {}: {}", path_, std::strerror(errno)));
    }
  }
  Error Write(std::span<const char> data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errors::Errorf("write {}: {}", path_, std::strerror(errno));
      // write may take fewer bytes than offered, so the loop goes on with the rest until nothing
      // is left.
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  }
  // Reading and writing share one file offset. After the copy it stands at the end, and without
  // this step Read would return 0 at once.
  Error Rewind() {
    if (::lseek(fd_, 0, SEEK_SET) < 0) return errors::Errorf("seek {}: {}", path_, std::strerror(errno));
    return {};
  }

 private:
  spillFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Appends into a buffer reserved for the whole body.
class bufferWriter final : public io::Writer {
 public:
  explicit bufferWriter(size_t reserve) { data_.reserve(reserve); }
  Error Write(std::span<const char> data) override {
    data_.append(data.data(), data.size());
    return {};
  }
  // Gives the buffer itself, not a copy, so a reader made over it depends on this writer staying
  // alive.
  std::string& data() { return data_; }

 private:
  std::string data_;
};

// (bytes copied, error): io::ErrUnexpectedEOF when body ended before size
// bytes (size < 0 copies to the end). The digests are stored unless the
// body failed.
std::pair<int64_t, Error> hashCopyN(hasherMap& hashers, sumMap& sums, io::Writer& dst, io::Reader& body, int64_t size) {
  // The copy and every hasher get the same chunks, so the body is read just once. The writers are
  // borrowed pointers; dst and the map must outlive the loop.
  std::vector<io::Writer*> writers{&dst};
  for (auto& [name, h] : hashers) writers.push_back(h.get());
  io::MultiWriter out(std::move(writers));
  std::vector<char> buf(1 << 20);
  int64_t copied = 0;
  bool ended = false;
  while (size < 0 || copied < size) {
    size_t want = buf.size();
    // Reads no further than size, so bytes after it stay in the body. With a size of 1500000 the
    // first read asks for 1048576 bytes and, if that is filled, the second for 451424.
    if (size >= 0) want = static_cast<size_t>(std::min<int64_t>(want, size - copied));
    auto n = body.Read(std::span<char>(buf.data(), want));
    // A failed read or write reports 0 bytes and leaves sums as it was.
    if (!n) return {0, n.error()};
    if (*n == 0) {
      ended = true;
      break;
    }
    if (Error err = out.Write(std::span<const char>(buf.data(), *n))) return {0, err};
    copied += static_cast<int64_t>(*n);
  }
  // A size of 0 skips the loop, and the digests stored here are then those of empty input.
  for (auto& [name, h] : hashers) sums[name] = h->Sum();
  if (ended && size >= 0) return {copied, io::ErrUnexpectedEOF};
  return {copied, {}};
}

}  // namespace

http::Header PutObjectOptions::Header() const {
  http::Header h;
  http::HeaderSet(h, "Content-Type", ContentType.empty() ? "application/octet-stream" : ContentType);
  auto setIf = [&](std::string_view name, const std::string& value) {
    // An unset option leaves its header out instead of sending an empty value.
    if (!value.empty()) http::HeaderSet(h, name, value);
  };
  setIf("Content-Encoding", ContentEncoding);
  setIf("Content-Disposition", ContentDisposition);
  setIf("Content-Language", ContentLanguage);
  setIf("Cache-Control", CacheControl);
  setIf("X-Amz-Object-Lock-Mode", Mode);
  if (RetainUntilDate != Time{})
    http::HeaderSet(h, "X-Amz-Object-Lock-Retain-Until-Date", formatRFC3339(RetainUntilDate));
  setIf("X-Amz-Object-Lock-Legal-Hold", LegalHold);
  if (ServerSideEncryption) ServerSideEncryption->Marshal(h);
  setIf("X-Amz-Storage-Class", StorageClass);
  setIf("X-Amz-Website-Redirect-Location", WebsiteRedirectLocation);
  setIf("X-Amz-Replication-Status", ReplicationStatus.value);
  // The zero time stands for not set, so the epoch itself cannot be sent as a source time.
  if (ReplicationMTime != Time{}) http::HeaderSet(h, "X-Dezod-Source-Mtime", formatRFC3339(ReplicationMTime));
  setIf("X-Dezod-Source-Etag", ReplicationETag);
  if (!UserTags.empty()) http::HeaderSet(h, "X-Amz-Tagging", s3utils::TagEncode(UserTags));
  setMetadataHeaders(h, UserMetadata);
  for (const auto& [k, v] : RawHeaders) http::HeaderSet(h, k, v);
  return h;
}

// Stops at the first bad option and names it in the error.
Error PutObjectOptions::validate() const {
  for (const auto& [k, v] : UserMetadata) {
    // Beyond the syntax check, names that belong to standard, encryption or storage class headers
    // are refused, so that metadata cannot stand in for those options.
    if (!validHeaderFieldName(k) || isStandardHeader(k) || isSSEHeader(k) || isStorageClassHeader(k)) {
      return errInvalidArgument(k + " unsupported user defined metadata name");
    }
    if (!validHeaderValue(v)) return errInvalidArgument(v + " unsupported user defined metadata value");
  }
  // Empty means no retention mode; the two accepted words must match in upper case.
  if (!Mode.empty() && Mode != "GOVERNANCE" && Mode != "COMPLIANCE") {
    return errInvalidArgument(Mode + " unsupported retention mode");
  }
  if (!LegalHold.empty() && LegalHold != "ON" && LegalHold != "OFF") {
    return errInvalidArgument(LegalHold + " unsupported legal-hold status");
  }
  return {};
}

// Uploads one body in a single PUT with the digests its headers need. If the caller has supplied
// every digest wanted, the body streams straight to putObjectDo. Otherwise it is read once into a
// copy while the missing digests are computed, because they must be known before the headers go
// out, and the copy is sent. A body that ends before size is an error on both paths.
Result<UploadInfo> Client::PutSingleObject(const std::string& bucket, const std::string& object, io::Reader& body,
                                           const std::string& md5Base64, const std::string& sha256Hex, int64_t size,
                                           const PutObjectOptions& opts) {
  auto [hashers, sums] = hashMaterials(!md5Base64.empty());
  // A digest the caller already has is not computed again, so its hasher is dropped.
  if (!md5Base64.empty()) hashers.erase("md5");
  if (!sha256Hex.empty()) hashers.erase("sha256");
  const Context ctx = Context::Background();

  if (hashers.empty()) {
    sizedReader exact(body, size);
    auto info = putObjectDo(ctx, bucket, object, &exact, md5Base64, sha256Hex, size, opts);
    // Tested before info is returned, so a body that ended early is reported as that and not as
    // whatever the request made of it.
    if (exact.Short()) return Unexpected(errUnexpectedEOF(exact.Count(), size, bucket, object));
    return info;
  }

  // The digests are computed over a copy, from which the body is then sent:
  // memory up to the per-upload and process-wide bounds, else a private file.
  std::unique_ptr<spillFile> spill;
  std::unique_ptr<bufferWriter> memory;
  // Declared at function level, so the grant lasts until the copy has been sent and not just until
  // it has been filled.
  uploadMemoryGrant grant(size);
  io::Writer* copy = nullptr;
  if (grant.Granted()) {
    memory = std::make_unique<bufferWriter>(static_cast<size_t>(size));
    copy = memory.get();
  } else {
    VORERERO_TRY(spill, spillFile::Create());
    copy = spill.get();
  }
  auto [copied, err] = hashCopyN(hashers, sums, *copy, body, size);
  // The copy is complete before any request is made, so a short body ends the upload with nothing
  // sent.
  if (err == io::ErrUnexpectedEOF) return Unexpected(errUnexpectedEOF(copied, size, bucket, object));
  if (err) return Unexpected(err);

  // This reader only views the buffer in memory, which lives to the end of the function. When a
  // file was used it is empty and source is switched below.
  io::SpanReader fromMemory(memory ? std::string_view(memory->data()) : std::string_view());
  io::Reader* source = &fromMemory;
  if (spill) {
    VORERERO_RETURN_IF_ERROR(spill->Rewind());
    source = spill.get();
  }
  std::string md5 = md5Base64;
  std::string sha = sha256Hex;
  // Dropped hashers leave no entry in sums, so the caller's own value stays in place. The MD5 is
  // sent in base64, 24 characters for its 16 bytes, and the SHA-256 in hex, 64 characters for 32
  // bytes.
  if (auto it = sums.find("md5"); it != sums.end()) md5 = vorerero::encoding::Base64Encode(it->second);
  if (auto it = sums.find("sha256"); it != sums.end()) sha = vorerero::encoding::HexEncode(it->second);
  return putObjectDo(ctx, bucket, object, source, md5, sha, copied, opts);
}

Result<UploadInfo> Client::putObjectDo(const Context& ctx, const std::string& bucket, const std::string& object,
                                       io::Reader* body, const std::string& md5Base64, const std::string& sha256Hex,
                                       int64_t size, const PutObjectOptions& opts) {
  VORERERO_TRY(requestMetadata m, objectRequest(bucket, object));
  m.CustomHeader = opts.Header();
  if (!opts.ReplicationVersionID.empty()) {
    // Parsing only checks the form of the version ID; the query carries the caller's text as
    // given. A malformed one is refused before any request.
    auto id = vorerero::UUID::Parse(opts.ReplicationVersionID);
    if (!id) return Unexpected(errInvalidArgument(id.error().Message()));
    m.QueryValues["versionId"] = {opts.ReplicationVersionID};
  }
  m.ContentBody = body;
  m.ContentLength = size;
  m.ContentMD5Base64 = md5Base64;
  m.ContentSHA256Hex = sha256Hex;
  VORERERO_TRY(http::Response resp, executeMethod(ctx, "PUT", m));
  replyGuard guard(&resp);
  // Only 200 counts as success; another 2xx status is turned into an error as well.
  if (resp.StatusCode != 200) return Unexpected(httpRespToErrorResponse(&resp, bucket, object));
  // Size is the length the caller declared, while ETag and version ID come from the reply.
  UploadInfo info{.Bucket = bucket,
                  .Key = object,
                  .ETag = trimEtag(http::HeaderGet(resp.Headers, "ETag")),
                  .Size = size,
                  .VersionID = http::HeaderGet(resp.Headers, "X-Amz-Version-Id")};
  std::tie(info.Expiration, info.ExpirationRuleID) =
      amzExpirationToExpiryDateRuleID(http::HeaderGet(resp.Headers, "X-Amz-Expiration"));
  return info;
}

Result<ObjectInfo> Client::PutChunkedObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                            const http::Values& query, io::Reader& body, int64_t size,
                                            const PutObjectOptions&) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(object));
  // Counts what is read from body, so that Checked below can tell whether it delivered size bytes.
  sizedReader exact(body, size);
  requestMetadata m;
  m.BucketName = bucket;
  m.ObjectName = object;
  m.QueryValues = query;
  m.ContentBody = &exact;
  m.ContentLength = size;
  m.streamingSignature = true;
  VORERERO_TRY(http::Request req, newRequest(ctx, "PUT", m));
  // do_ has finished by the time Checked runs, so the byte count it looks at is final for this
  // request.
  VORERERO_TRY(http::Response resp, exact.Checked(do_(req), bucket, object));
  replyGuard guard(&resp);
  if (resp.StatusCode != 200) return Unexpected(httpRespToErrorResponse(&resp, bucket, object));
  ObjectInfo info;
  info.ETag = trimEtag(http::HeaderGet(resp.Headers, "ETag"));
  info.Size = size;
  return info;
}

// Builds and signs the request itself instead of going through newRequest, and hands back the
// response without looking at its status, which is left to the caller.
Result<http::Response> Client::DoChunkedUpload(const RequestMetadata& metadata) {
  // An empty location falls back to us-east-1, and the same value is used for both the URL and the
  // signature.
  const std::string location = metadata.BucketLocation.empty() ? "us-east-1" : metadata.BucketLocation;
  http::Request req;
  VORERERO_TRY(req.Url, makeTargetURL(metadata.BucketName, metadata.ObjectName, location, /*isVirtualHostStyle=*/false,
                                      metadata.QueryValues));
  req.Method = "PUT";
  req.Ctx = Context::Background();
  // The deleter does nothing, so the request borrows the body. The caller keeps ownership and must
  // keep it alive until Do has returned.
  if (metadata.ContentBody) req.Body = std::shared_ptr<io::Reader>(metadata.ContentBody, [](io::Reader*) {});
  req.ContentLength = metadata.ContentLength;
  credentials::Value value;
  // Without a provider the keys stay empty and are passed to the signer that way.
  if (credsProvider_) {
    VORERERO_TRY(value, credsProvider_->Get());
  }
  // Signing comes after URL, method, body and length are set, since the signer works on the
  // finished request.
  signer::StreamingSignV4(req, value.AccessKeyID, value.SecretAccessKey, value.SessionToken, location,
                          metadata.ContentLength, std::chrono::system_clock::now());
  return httpClient_->Do(req);
}

}  // namespace s3client
