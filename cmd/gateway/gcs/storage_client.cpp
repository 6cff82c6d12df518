/*
 * Speaks the JSON API of Google Cloud Storage over an injected RoundTripper. Each operation builds
 * its request with newRequest, sends it through exchange and turns the reply into plain structs.
 * exchange adds the bearer token, hands back accepted replies with the body still open and turns
 * other statuses into errors, so whoever gets a response must read or close its body. Uploads go
 * as one multipart request or as a resumable session, and both end in the same check of the CRC32C
 * counted on the way out against the one the service reports. Listings answer one page per call,
 * and the caller passes the page token back for the next.
 */
#include "cmd/gateway/gcs/storage_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "pkg/base/crc32c.h"
#include "pkg/base/encoding.h"
#include "pkg/base/uuid.h"
#include "s3client/pkg/http/url.h"

namespace vorerero::cmd::gcs {

namespace http = s3client::http;
using json = nlohmann::json;

// Operations hand one of these two to exchange, which returns it for a 404 in place of a
// GoogleAPIError.
const Error ErrBucketNotExist = errors::New("storage: bucket doesn't exist");
const Error ErrObjectNotExist = errors::New("storage: object doesn't exist");

// Adds the reason of each item but not its message: code 403, text "Denied" and one reason
// "forbidden" give "googleapi: Error 403: Denied, forbidden".
std::string GoogleAPIError::Message() const {
  std::string s = fmt::format("googleapi: Error {}: {}", Code, Text);
  for (const GoogleErrorItem& e : Errors) s += fmt::format(", {}", e.Reason);
  return s;
}

namespace {

// Error replies are short; a longer one is cut, not held.
constexpr int64_t kMaxErrorBody = int64_t{64} * 1024;
// Metadata replies (objects, pages of a listing) are held whole.
constexpr int64_t kMaxJSONBody = int64_t{64} * 1024 * 1024;

// Escapes the slash as well, so an object named "a/b" becomes "a%2Fb" and stays a single path
// segment.
std::string escapeSegment(std::string_view s) { return http::Escape(s, http::IsUnreserved); }

// RFC 3339 in UTC as the service writes it ("2006-01-02T15:04:05.000Z").
Time parseTime(const std::string& s) {
  // Zeroed because strptime sets only the fields its format names. Text that does not match, the
  // empty string included, gives a default Time.
  std::tm tm{};
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return {};
  // timegm reads the fields as UTC; mktime would shift them by the local zone.
  Time t = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (*rest == '.') {
    int64_t frac = 0, scale = 1000000000;
    for (++rest; *rest >= '0' && *rest <= '9'; ++rest) {
      // Each digit is worth a tenth of the one before: ".25" adds 2 * 100000000 and 5 * 10000000,
      // so 250000000 ns. After nine digits scale is 1 and further digits are skipped.
      if (scale > 1) {
        scale /= 10;
        frac += (*rest - '0') * scale;
      }
    }
    t += std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(frac));
  }
  return t;
}

// Missing fields and values of another type read as empty. find gives end() on a value that is not
// an object, so odd list items need no check by the callers.
std::string text(const json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The four bytes are big-endian: "AAAAAQ==" holds 00 00 00 01 and gives 1. Anything that is not
// exactly four bytes gives 0, which a caller cannot tell from a real checksum of 0.
uint32_t decodeCRC(const std::string& b64) {
  auto raw = encoding::Base64Decode(b64);
  if (!raw || raw->size() != 4) return 0;
  uint32_t v = 0;
  for (unsigned char c : *raw) v = (v << 8) | c;
  return v;
}

ObjectAttrs objectOf(const json& j) {
  ObjectAttrs o;
  o.Bucket = text(j, "bucket");
  o.Name = text(j, "name");
  // size and generation come as JSON strings, as 64-bit numbers do in this API. A missing one is
  // empty text, which strtoll reads as 0.
  o.Size = std::strtoll(text(j, "size").c_str(), nullptr, 10);
  o.Updated = parseTime(text(j, "updated"));
  o.Created = parseTime(text(j, "timeCreated"));
  o.CRC32C = decodeCRC(text(j, "crc32c"));
  o.Generation = std::strtoll(text(j, "generation").c_str(), nullptr, 10);
  o.Attrs.ContentType = text(j, "contentType");
  o.Attrs.ContentEncoding = text(j, "contentEncoding");
  o.Attrs.CacheControl = text(j, "cacheControl");
  o.Attrs.ContentDisposition = text(j, "contentDisposition");
  o.Attrs.ContentLanguage = text(j, "contentLanguage");
  if (auto m = j.find("metadata"); m != j.end() && m->is_object()) {
    for (const auto& [k, v] : m->items()) {
      if (v.is_string()) o.Attrs.Metadata[k] = v.get<std::string>();
    }
  }
  return o;
}

json attrsJSON(const WritableAttrs& a) {
  // Starts as an object, not null, so that attributes that are all empty still go out as "{}".
  json j = json::object();
  const std::pair<const char*, const std::string*> fields[] = {
      {"contentType", &a.ContentType},         {"contentEncoding", &a.ContentEncoding},
      {"cacheControl", &a.CacheControl},       {"contentDisposition", &a.ContentDisposition},
      {"contentLanguage", &a.ContentLanguage},
  };
  for (const auto& [name, value] : fields) {
    // An empty attribute is left out rather than sent as an empty string.
    if (!value->empty()) j[name] = *value;
  }
  if (!a.Metadata.empty()) j["metadata"] = a.Metadata;
  return j;
}

void setJSONBody(http::Request& req, const json& j) {
  std::string body = j.dump();
  req.Headers["Content-Type"] = {"application/json"};
  // The length has to be taken before the next line moves the text away.
  req.ContentLength = static_cast<int64_t>(body.size());
  req.Body = std::make_shared<io::StringReader>(std::move(body));
}

// Reads the whole reply and closes its body, also when the read failed. The response is spent
// afterwards.
Result<json> readJSON(http::Response& resp) {
  io::LimitReader limited(*resp.Body, kMaxJSONBody);
  auto body = io::ReadAll(limited);
  (void)resp.Body->Close();
  if (!body) return Unexpected(body.error());
  // An empty reply becomes an empty object, so the callers' lookups find nothing instead of
  // failing in the parser.
  if (body->empty()) return json::object();
  try {
    return json::parse(*body);
  } catch (const json::exception& e) {
    return Unexpected(errors::Errorf("storage: reply is not JSON: {}", e.what()));
  }
}

// Takes code, message and reasons from the "error" object of the reply. A body of another shape
// makes the parser or a lookup throw, and its first 256 bytes become the text: {"error":"denied"}
// ends there, because a string has no fields to look up.
GoogleAPIError parseAPIError(int status, std::string_view body) {
  GoogleAPIError e{.Code = status, .Text = {}, .Errors = {}};
  try {
    auto j = json::parse(body);
    const json& err = j.at("error");
    // The HTTP status stands in when the body names no code.
    e.Code = err.value("code", status);
    e.Text = err.value("message", std::string());
    if (auto items = err.find("errors"); items != err.end() && items->is_array()) {
      for (const json& it : *items) e.Errors.push_back({.Reason = text(it, "reason"), .Message = text(it, "message")});
    }
  } catch (const json::exception&) {
    e.Text = std::string(body.substr(0, 256));
  }
  return e;
}

// Counts the CRC32C of what passes through.
class crcReader final : public io::Reader {
 public:
  explicit crcReader(io::Reader& r) : r_(r) {}
  Result<size_t> Read(std::span<char> buf) override {
    VORERERO_TRY(size_t n, r_.Read(buf));
    // Only the n bytes just read are added, not the whole of buf. A failed read has returned
    // before this and changes neither counter.
    crc_ = crc32c::Extend(crc_, std::string_view(buf.data(), n));
    sent_ += static_cast<int64_t>(n);
    return n;
  }
  uint32_t crc() const { return crc_; }
  int64_t sent() const { return sent_; }

 private:
  // Not owned: the wrapped reader has to outlive this one.
  io::Reader& r_;
  uint32_t crc_ = 0;
  int64_t sent_ = 0;
};

// A multipart/related body: the metadata part, the data, the closing line.
class relatedBody final : public io::Reader {
 public:
  // data is held by reference and has to stay alive until the request has been sent.
  relatedBody(std::string head, io::Reader& data, std::string tail)
      : head_(std::move(head)), tail_(std::move(tail)), all_({&headReader_, &data, &tailReader_}) {}
  Result<size_t> Read(std::span<char> buf) override { return all_.Read(buf); }

 private:
  // The order of the members matters: the strings come first because the span readers view them,
  // and all_ comes last because it points to those readers. For the same reason the object must
  // stay where it was built.
  std::string head_, tail_;
  io::SpanReader headReader_{std::string_view(head_)};
  io::SpanReader tailReader_{std::string_view(tail_)};
  io::MultiReader all_;
};

// Fills buf from r as far as r goes; the count comes back.
Result<size_t> fill(io::Reader& r, std::string& buf) {
  // One Read may give less than asked, so it is repeated until buf is full or a read gives 0, the
  // end. With room for 8, reads of 5 and 3 give 8, while reads of 5 and 0 give 5; a count below
  // the size of buf therefore means that r has ended.
  size_t n = 0;
  while (n < buf.size()) {
    VORERERO_TRY(size_t got, r.Read(std::span<char>(buf.data() + n, buf.size() - n)));
    if (got == 0) break;
    n += got;
  }
  return n;
}

}  // namespace

// Accepts absolute http and https URLs only and refuses a missing transport. tokens may be null;
// requests then go out without an Authorization header.
Result<StorageClient> StorageClient::New(const std::string& endpoint, std::shared_ptr<http::RoundTripper> transport,
                                         std::shared_ptr<TokenSource> tokens) {
  auto url = http::ParseURL(endpoint);
  if (!url || url->Host.empty() || (url->Scheme != "https" && url->Scheme != "http")) {
    return Unexpected(errors::Errorf("storage: endpoint \"{}\" is not an http or https URL", endpoint));
  }
  if (!transport) return Unexpected(errors::New("transport: no Transport specified"));
  StorageClient c;
  c.base_ = *url;
  while (!c.base_.Path.empty() && c.base_.Path.back() == '/') c.base_.Path.pop_back();
  // Only scheme, host and path of the endpoint are kept. newRequest sets the raw path and the
  // query afresh for each request.
  c.base_.RawPath.clear();
  c.base_.RawQuery.clear();
  c.transport_ = std::move(transport);
  c.tokens_ = std::move(tokens);
  return c;
}

// path must arrive with its segments already escaped, while query keys and values arrive plain and
// are escaped here.
http::Request StorageClient::newRequest(const Context& ctx, const std::string& method, const std::string& path,
                                        const std::vector<std::pair<std::string, std::string>>& query) const {
  http::Request req;
  req.Method = method;
  req.Ctx = ctx;
  req.Url = base_;
  // path comes escaped segment by segment; the decoded form follows it.
  req.Url.RawPath = http::Escape(base_.Path, [](unsigned char c) { return http::IsUnreserved(c) || c == '/'; }) + path;
  req.Url.Path = base_.Path;
  // RawPath keeps "/o/a%2Fb" while Path gets "/o/a/b". The two have to describe the same path, so
  // each %XX is turned back into its byte here. stoi needs hex digits after the percent sign,
  // which escaped segments have.
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      req.Url.Path.push_back(static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      req.Url.Path.push_back(path[i]);
    }
  }
  std::string q;
  // {"prefix", "a/b"} and {"maxResults", "5"} become "prefix=a%2Fb&maxResults=5".
  for (const auto& [k, v] : query) q += (q.empty() ? "" : "&") + escapeSegment(k) + "=" + escapeSegment(v);
  req.Url.RawQuery = q;
  return req;
}

// A response returned from here still has its body open, and the caller has to read or close it.
// On an error the body is already closed.
Result<http::Response> StorageClient::exchange(http::Request& req, const Error& notFound) const {
  if (tokens_) {
    // Asked for on each request, so a long upload in chunks picks up renewed tokens on its way.
    // The wait for a token is bound by the request's own context.
    VORERERO_TRY(std::string token, tokens_->Token(req.Ctx));
    req.Headers["Authorization"] = {"Bearer " + token};
  }
  VORERERO_TRY(http::Response resp, transport_->RoundTrip(req));
  // 308 is no failure here: a resumable upload gets it after a chunk when the service wants more.
  if ((resp.StatusCode >= 200 && resp.StatusCode <= 299) || resp.StatusCode == 308) return resp;
  io::LimitReader limited(*resp.Body, kMaxErrorBody);
  auto body = io::ReadAll(limited);
  (void)resp.Body->Close();
  // Without a notFound error from the caller, a 404 is reported like other failures, with the
  // service's own text.
  if (resp.StatusCode == 404 && notFound) return Unexpected(notFound);
  // If the error body could not be read, parsing the empty text fails too and leaves just the
  // status as the code.
  return Unexpected(Error(parseAPIError(resp.StatusCode, body ? *body : std::string())));
}

namespace {

std::string bucketPath(const std::string& bucket) { return "/storage/v1/b/" + escapeSegment(bucket); }
// Bucket "b" and object "d/f" give "/storage/v1/b/b/o/d%2Ff".
std::string objectPath(const std::string& bucket, const std::string& object) {
  return bucketPath(bucket) + "/o/" + escapeSegment(object);
}

}  // namespace

Result<BucketAttrs> StorageClient::GetBucket(const Context& ctx, const std::string& bucket) const {
  auto req = newRequest(ctx, "GET", bucketPath(bucket), {});
  VORERERO_TRY(http::Response resp, exchange(req, ErrBucketNotExist));
  VORERERO_TRY(json j, readJSON(resp));
  return BucketAttrs{
      .Name = text(j, "name"), .Created = parseTime(text(j, "timeCreated")), .Location = text(j, "location")};
}

Error StorageClient::InsertBucket(const Context& ctx, const std::string& project, const std::string& bucket,
                                  const std::string& location) const {
  auto req = newRequest(ctx, "POST", "/storage/v1/b", {{"project", project}});
  json body = {{"name", bucket}};
  // An empty location is left out, so the service chooses.
  if (!location.empty()) body["location"] = location;
  setJSONBody(req, body);
  VORERERO_TRY(http::Response resp, exchange(req));
  (void)resp.Body->Close();
  return {};
}

Error StorageClient::DeleteBucket(const Context& ctx, const std::string& bucket) const {
  auto req = newRequest(ctx, "DELETE", bucketPath(bucket), {});
  VORERERO_TRY(http::Response resp, exchange(req, ErrBucketNotExist));
  (void)resp.Body->Close();
  return {};
}

// An empty pageToken asks for the first page, and an empty NextPageToken in the result marks the
// last one.
Result<BucketPage> StorageClient::ListBuckets(const Context& ctx, const std::string& project,
                                              const std::string& pageToken) const {
  std::vector<std::pair<std::string, std::string>> q = {{"project", project}};
  if (!pageToken.empty()) q.emplace_back("pageToken", pageToken);
  auto req = newRequest(ctx, "GET", "/storage/v1/b", q);
  VORERERO_TRY(http::Response resp, exchange(req));
  VORERERO_TRY(json j, readJSON(resp));
  BucketPage page;
  page.NextPageToken = text(j, "nextPageToken");
  // A page without buckets may lack "items" altogether, which gives an empty list and no error.
  if (auto items = j.find("items"); items != j.end() && items->is_array()) {
    for (const json& b : *items) {
      page.Buckets.push_back(
          {.Name = text(b, "name"), .Created = parseTime(text(b, "timeCreated")), .Location = text(b, "location")});
    }
  }
  return page;
}

Result<ObjectAttrs> StorageClient::GetObject(const Context& ctx, const std::string& bucket,
                                             const std::string& object) const {
  auto req = newRequest(ctx, "GET", objectPath(bucket, object), {});
  VORERERO_TRY(http::Response resp, exchange(req, ErrObjectNotExist));
  VORERERO_TRY(json j, readJSON(resp));
  return objectOf(j);
}

// alt=media asks for the bytes; the same path without it answers the metadata, as in GetObject.
// The body comes back unread, so the caller streams it and closes it.
Result<http::Response> StorageClient::ReadObject(const Context& ctx, const std::string& bucket,
                                                 const std::string& object, int64_t offset, int64_t length) const {
  auto req = newRequest(ctx, "GET", objectPath(bucket, object), {{"alt", "media"}});
  // gzip accepted: the service sends a gzip-encoded object as stored.
  req.Headers["Accept-Encoding"] = {"gzip"};
  // The end of a range is inclusive: offset 100 and length 50 give "bytes=100-149". A length of 0
  // or less reads to the end, "bytes=100-", and with offset 0 as well no Range is sent.
  if (offset > 0 || length > 0) {
    req.Headers["Range"] = {length > 0 ? fmt::format("bytes={}-{}", offset, offset + length - 1)
                                       : fmt::format("bytes={}-", offset)};
  }
  return exchange(req, ErrObjectNotExist);
}

// chunkSize picks the way: 0 or less sends one multipart request, more opens a resumable session
// and sends pieces of that size. A negative size means the length is not known beforehand.
Result<ObjectAttrs> StorageClient::InsertObject(const Context& ctx, const std::string& bucket,
                                                const std::string& object, const WritableAttrs& attrs, io::Reader& r,
                                                int64_t size, int64_t chunkSize) const {
  json meta = attrsJSON(attrs);
  // The upload path names only the bucket, so the object's name travels in the metadata.
  meta["name"] = object;
  // Both ways read through this counter, which lets the check at the end cover the bytes really
  // taken from r.
  crcReader counted(r);
  // Only a placeholder: the multipart branch overwrites it with its result, and the chunk loop
  // with its final reply.
  Result<http::Response> done = Unexpected(Error());
  if (chunkSize <= 0) {
    // One request: the metadata and the bytes as a multipart/related body,
    // streamed from the reader.
    const std::string boundary = UUID::NewRandom().String();
    const std::string head = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                             meta.dump() + "\r\n--" + boundary + "\r\nContent-Type: " +
                             (attrs.ContentType.empty() ? std::string("application/octet-stream") : attrs.ContentType) +
                             "\r\n\r\n";
    // The line break before the boundary belongs to the delimiter, not to the data, and the two
    // dashes after it close the body.
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    auto req = newRequest(ctx, "POST", "/upload" + bucketPath(bucket) + "/o", {{"uploadType", "multipart"}});
    req.Headers["Content-Type"] = {"multipart/related; boundary=" + boundary};
    // Covers the framing as well: a head of 300 bytes, a tail of 44 and 1000 bytes of data give
    // 1344. -1 stands for an unknown length.
    req.ContentLength = size >= 0 ? static_cast<int64_t>(head.size() + tail.size()) + size : -1;
    req.Body = std::make_shared<relatedBody>(head, counted, tail);
    done = exchange(req);
  } else {
    // The first request carries only the metadata; its reply names the session URL in Location,
    // and the chunks go there.
    auto start = newRequest(ctx, "POST", "/upload" + bucketPath(bucket) + "/o", {{"uploadType", "resumable"}});
    setJSONBody(start, meta);
    if (size >= 0) start.Headers["X-Upload-Content-Length"] = {std::to_string(size)};
    VORERERO_TRY(http::Response opened, exchange(start));
    (void)opened.Body->Close();
    auto session = http::ParseURL(http::HeaderGet(opened.Headers, "Location"));
    if (!session) return Unexpected(errors::New("storage: resumable upload started without a session URL"));
    // The chunks carry the access token: it goes to the service only.
    if (session->Scheme != base_.Scheme || session->Host != base_.Host) {
      return Unexpected(errors::New("storage: resumable session URL names another host"));
    }
    // One buffer serves all chunks, so an upload holds chunkSize bytes. The request body only
    // views it, and it may be refilled only once exchange has returned.
    std::string buf(static_cast<size_t>(chunkSize), '\0');
    int64_t offset = 0;
    for (;;) {
      VORERERO_TRY(size_t n, fill(counted, buf));
      const auto got = static_cast<int64_t>(n);
      // A short chunk means the reader has ended; with a known size the last chunk is also
      // recognised when it is full, which saves an empty request.
      const bool last = got < chunkSize || (size >= 0 && offset + got >= size);
      http::Request put;
      put.Method = "PUT";
      put.Ctx = ctx;
      put.Url = *session;
      const std::string total = last ? std::to_string(offset + got) : "*";
      put.Headers["Content-Range"] = {got > 0 ? fmt::format("bytes {}-{}/{}", offset, offset + got - 1, total)
                                              : "bytes */" + total};
      if (got > 0) {
        put.Body = std::make_shared<io::SpanReader>(std::string_view(buf.data(), n));
        put.ContentLength = got;
      }
      VORERERO_TRY(http::Response resp, exchange(put));
      offset += got;
      // exchange lets only 2xx and 308 through, so this is the final reply. Its body holds the new
      // object's metadata and is read after the loop.
      if (resp.StatusCode != 308) {
        done = std::move(resp);
        break;
      }
      (void)resp.Body->Close();
      // All data is sent and the total was stated, so another turn could add nothing.
      if (last) return Unexpected(errors::New("storage: resumable upload not finished by its last chunk"));
    }
  }
  if (!done) return Unexpected(done.error());
  VORERERO_TRY(json j, readJSON(*done));
  ObjectAttrs o = objectOf(j);
  // The count is needed beside the checksum: when the source ends before its declared size, the
  // service stores just what it got and the checksums agree.
  if (o.CRC32C != counted.crc() || (size >= 0 && counted.sent() != size)) {
    // The stored bytes are not the ones sent: nobody may read them. Only
    // this generation goes: a writer that came after keeps its object.
    if (o.Generation > 0) (void)DeleteObject(ctx, bucket, object, o.Generation);
    return Unexpected(
        errors::Errorf("storage: object {} stored with CRC32C {} where {} was sent", object, o.CRC32C, counted.crc()));
  }
  return o;
}

// The service may need several calls for a large object. Each unfinished reply carries a token
// that the next call sends back, with the same paths and attributes, until "done" is true.
Result<ObjectAttrs> StorageClient::CopyObject(const Context& ctx, const std::string& srcBucket,
                                              const std::string& srcObject, const std::string& destBucket,
                                              const std::string& destObject, const WritableAttrs& attrs) const {
  std::string token;
  for (;;) {
    std::vector<std::pair<std::string, std::string>> q;
    if (!token.empty()) q.emplace_back("rewriteToken", token);
    // substr(11) cuts "/storage/v1", 11 characters, off the destination, which leaves "/b/D/o/y"
    // to follow "/rewriteTo". The number has to change together with the prefix in bucketPath.
    auto req =
        newRequest(ctx, "POST",
                   objectPath(srcBucket, srcObject) + "/rewriteTo" + objectPath(destBucket, destObject).substr(11), q);
    setJSONBody(req, attrsJSON(attrs));
    VORERERO_TRY(http::Response resp, exchange(req, ErrObjectNotExist));
    VORERERO_TRY(json j, readJSON(resp));
    if (j.value("done", false)) {
      auto res = j.find("resource");
      if (res == j.end()) return Unexpected(errors::New("storage: rewrite finished without the new object"));
      return objectOf(*res);
    }
    token = text(j, "rewriteToken");
    // Without a token the next call would start the copy over, so the loop stops here.
    if (token.empty()) return Unexpected(errors::New("storage: rewrite neither finished nor continued"));
  }
}

Result<ObjectAttrs> StorageClient::ComposeObject(const Context& ctx, const std::string& bucket, const std::string& dest,
                                                 const std::vector<std::string>& sources,
                                                 const WritableAttrs& attrs) const {
  auto req = newRequest(ctx, "POST", objectPath(bucket, dest) + "/compose", {});
  json srcs = json::array();
  // Sources "a" and "b" become [{"name":"a"},{"name":"b"}]. Their order is kept, as it is the
  // order in which the bytes are joined.
  for (const std::string& s : sources) srcs.push_back({{"name", s}});
  setJSONBody(req, {{"destination", attrsJSON(attrs)}, {"sourceObjects", srcs}});
  VORERERO_TRY(http::Response resp, exchange(req));
  VORERERO_TRY(json j, readJSON(resp));
  return objectOf(j);
}

// A positive generation makes the delete conditional, so an object replaced in the meantime stays
// and the service's refusal comes back as an error. With 0 or less no condition is sent.
Error StorageClient::DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                  int64_t generation) const {
  std::vector<std::pair<std::string, std::string>> q;
  if (generation > 0) q.emplace_back("ifGenerationMatch", std::to_string(generation));
  auto req = newRequest(ctx, "DELETE", objectPath(bucket, object), q);
  VORERERO_TRY(http::Response resp, exchange(req, ErrObjectNotExist));
  (void)resp.Body->Close();
  return {};
}

// With a delimiter, names that share a stretch up to it are folded into a single prefix. Empty
// filters and a pageSize of 0 or less are not sent, which leaves the page length to the service.
Result<ObjectPage> StorageClient::ListObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                              const std::string& delimiter, const std::string& pageToken,
                                              int64_t pageSize) const {
  std::vector<std::pair<std::string, std::string>> q;
  if (!prefix.empty()) q.emplace_back("prefix", prefix);
  if (!delimiter.empty()) q.emplace_back("delimiter", delimiter);
  if (!pageToken.empty()) q.emplace_back("pageToken", pageToken);
  if (pageSize > 0) q.emplace_back("maxResults", std::to_string(pageSize));
  auto req = newRequest(ctx, "GET", bucketPath(bucket) + "/o", q);
  VORERERO_TRY(http::Response resp, exchange(req));
  VORERERO_TRY(json j, readJSON(resp));
  ObjectPage page;
  page.NextPageToken = text(j, "nextPageToken");
  // A token that does not move would page forever.
  if (!pageToken.empty() && page.NextPageToken == pageToken) {
    return Unexpected(errors::New("storage: listing page token did not advance"));
  }
  if (auto items = j.find("items"); items != j.end() && items->is_array()) {
    for (const json& o : *items) page.Entries.push_back(objectOf(o));
  }
  if (auto prefixes = j.find("prefixes"); prefixes != j.end() && prefixes->is_array()) {
    for (const json& p : *prefixes) {
      if (!p.is_string()) continue;
      // An entry for a prefix has only Prefix set; an empty Prefix is what marks an entry as an
      // object.
      ObjectAttrs e;
      e.Prefix = p.get<std::string>();
      page.Entries.push_back(std::move(e));
    }
  }
  // The reply holds objects and prefixes apart; S3 readers expect one order.
  std::ranges::stable_sort(page.Entries, {}, [](const ObjectAttrs& e) -> const std::string& {
    // Objects "a.txt" and "c" with prefix "b/" come out as "a.txt", "b/", "c". The sorting covers
    // this page only.
    return e.Prefix.empty() ? e.Name : e.Prefix;
  });
  return page;
}

Result<std::vector<ACLRule>> StorageClient::ListBucketACL(const Context& ctx, const std::string& bucket) const {
  auto req = newRequest(ctx, "GET", bucketPath(bucket) + "/acl", {});
  VORERERO_TRY(http::Response resp, exchange(req));
  VORERERO_TRY(json j, readJSON(resp));
  std::vector<ACLRule> rules;
  // A bucket whose reply has no "items" list gives no rules and no error.
  if (auto items = j.find("items"); items != j.end() && items->is_array()) {
    for (const json& r : *items) rules.push_back({.Entity = text(r, "entity"), .Role = text(r, "role")});
  }
  return rules;
}

Error StorageClient::SetBucketACL(const Context& ctx, const std::string& bucket, const std::string& entity,
                                  const std::string& role) const {
  // The entity is escaped because it may contain characters such as "@", and it is named in the
  // path and again in the body.
  auto req = newRequest(ctx, "PUT", bucketPath(bucket) + "/acl/" + escapeSegment(entity), {});
  setJSONBody(req, {{"entity", entity}, {"role", role}});
  VORERERO_TRY(http::Response resp, exchange(req));
  (void)resp.Body->Close();
  return {};
}

Error StorageClient::DeleteBucketACL(const Context& ctx, const std::string& bucket, const std::string& entity) const {
  // exchange gets no notFound error here, so a 404 comes back as a GoogleAPIError with the
  // service's own text.
  auto req = newRequest(ctx, "DELETE", bucketPath(bucket) + "/acl/" + escapeSegment(entity), {});
  VORERERO_TRY(http::Response resp, exchange(req));
  (void)resp.Body->Close();
  return {};
}

}  // namespace vorerero::cmd::gcs
