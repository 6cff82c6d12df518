/*
 * Speaks the B2 native API over HTTP. Authorize must succeed first: it stores the account ID,
 * token and base URLs in a state that copies of the client share. JSON operations then go through
 * call, uploads first fetch an upload URL and token and go through upload, and downloads build
 * their own request; all of them end in send, which reports to the callbacks and turns a status
 * outside 2xx into a ServiceError. Replies are read with size limits and decoded leniently into
 * File, FileList and similar values.
 */
#include "cmd/gateway/b2/b2_client.h"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "cmd/gateway/b2/upload_reader.h"
#include "pkg/base/encoding.h"
#include "s3client/pkg/http/url.h"
#include "s3client/transport.h"

namespace vorerero::cmd::b2 {

namespace http = s3client::http;
using json = nlohmann::json;

namespace {

// Error replies are short; a longer one is cut, not held.
constexpr int64_t kMaxErrorBody = int64_t{64} * 1024;
// A JSON reply is at most a page of 1000 files with their info (B2 caps
// the info at 7000 bytes a file): a longer one is refused, not held.
constexpr int64_t kMaxReplyBody = int64_t{16} * 1024 * 1024;

// '/' stays as it is so that a name keeps its folders in the URL: "a/b c" is sent as "a/b%20c".
bool keepNameByte(unsigned char c) { return http::IsUnreserved(c) || c == '/'; }

// The exception of the JSON library ends here and becomes an error naming the operation, so
// callers deal with Result only.
Result<json> parseJSON(std::string_view text, std::string_view op) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return Unexpected(errors::Errorf("b2: malformed reply of {}: {}", op, e.what()));
  }
}

// Lenient read: an absent member, a null and a value of the wrong type all give the fallback. B2
// sends null for a next name that does not exist, which thus reads as "".
template <typename T>
T field(const json& j, const char* name, T fallback = {}) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    return fallback;
  }
}

File fileOf(const json& j) {
  File f;
  f.ID = field<std::string>(j, "fileId");
  f.Name = field<std::string>(j, "fileName");
  f.Action = field<std::string>(j, "action");
  f.Size = field<int64_t>(j, "contentLength");
  f.UploadTimestamp = field<int64_t>(j, "uploadTimestamp");
  f.ContentType = field<std::string>(j, "contentType");
  f.ContentSha1 = field<std::string>(j, "contentSha1");
  if (auto it = j.find("fileInfo"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      // Info values are kept only when they are strings; others are dropped without an error.
      if (v.is_string()) f.Info[k] = v.get<std::string>();
    }
  }
  return f;
}

// An empty NextFileName marks the last page, and a missing "files" array gives an empty list, not
// an error.
FileList fileListOf(const json& j) {
  FileList out;
  if (auto it = j.find("files"); it != j.end() && it->is_array()) {
    for (const json& f : *it) out.Files.push_back(fileOf(f));
  }
  out.NextFileName = field<std::string>(j, "nextFileName");
  out.NextFileID = field<std::string>(j, "nextFileId");
  return out;
}

// Never fails itself, since it already describes a failure: a body that is not JSON becomes the
// message as it stands, and a missing code is made up from the status.
ServiceError serviceErrorOf(const std::string& op, const http::Response& resp, std::string_view body) {
  ServiceError se{.StatusCode = resp.StatusCode, .Code = {}, .Text = {}, .Op = op, .RetryAfter = {}};
  try {
    json j = json::parse(body);
    se.Code = field<std::string>(j, "code");
    se.Text = field<std::string>(j, "message");
  } catch (const json::exception&) {
    se.Text = std::string(body);
  }
  // A HEAD's refusal has no body.
  if (se.Code.empty()) se.Code = resp.StatusCode == 404 ? "not_found" : "unknown";
  const std::string retry = http::HeaderGet(resp.Headers, "Retry-After");
  // -1 stands for an absent header, which ReauthenticationAdvised tests for; "30" gives 30
  // seconds, and text that does not start with a number gives 0, which still counts as present.
  se.RetryAfter = std::chrono::seconds(retry.empty() ? -1 : std::strtoll(retry.c_str(), nullptr, 10));
  return se;
}

Result<http::URL> urlOf(const std::string& base, const std::string& path, const std::string& rawPath) {
  VORERERO_TRY(http::URL u, http::ParseURL(base));
  while (!u.Path.empty() && u.Path.back() == '/') u.Path.pop_back();
  u.RawPath = http::Escape(u.Path, keepNameByte) + rawPath;
  u.Path += path;
  return u;
}

Result<std::string> readBody(io::ReadCloser& body, std::string_view op) {
  // One byte over the limit is allowed through so that a reply of exactly 16777216 bytes passes
  // while a longer one is noticed instead of being silently cut.
  io::LimitReader limited(body, kMaxReplyBody + 1);
  auto all = io::ReadAll(limited);
  (void)body.Close();
  if (all && static_cast<int64_t>(all->size()) > kMaxReplyBody) {
    return Unexpected(errors::Errorf("b2: the reply of {} is longer than {} bytes", op, kMaxReplyBody));
  }
  return all;
}

// Builds from download headers the same File that fileOf builds from JSON. The action is set to
// "upload" by hand, because the headers do not say it.
File fileOfHeaders(const http::Header& h) {
  File f;
  f.ID = http::HeaderGet(h, "X-Bz-File-Id");
  // A name that cannot be unescaped is left empty, and DownloadFileByName then puts in the
  // requested one.
  f.Name = http::PathUnescape(http::HeaderGet(h, "X-Bz-File-Name")).value_or("");
  f.Action = "upload";
  f.ContentType = http::HeaderGet(h, "Content-Type");
  f.ContentSha1 = http::HeaderGet(h, "X-Bz-Content-Sha1");
  f.UploadTimestamp = std::strtoll(http::HeaderGet(h, "X-Bz-Upload-Timestamp").c_str(), nullptr, 10);
  // "bytes a-b/size" on a ranged read, else the length is the size.
  const std::string range = http::HeaderGet(h, "Content-Range");
  const size_t slash = range.rfind('/');
  // For "bytes 0-9/100" the number after the slash gives 100, the size of the whole file, where
  // Content-Length would only give the 10 bytes sent.
  f.Size = std::strtoll(
      slash == std::string::npos ? http::HeaderGet(h, "Content-Length").c_str() : range.c_str() + slash + 1, nullptr,
      10);
  constexpr std::string_view kInfo = "x-bz-info-";
  for (const auto& [name, values] : h) {
    // A name no longer than the prefix has no key after it. The rest is compared in lower case, so
    // "X-Bz-Info-Foo" is stored under "foo" however the transport spells it.
    if (name.size() <= kInfo.size() || values.empty()) continue;
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!lower.starts_with(kInfo)) continue;
    // A value that is not properly escaped is kept raw, so the entry is not lost.
    f.Info[lower.substr(kInfo.size())] = http::PathUnescape(values.front()).value_or(values.front());
  }
  return f;
}

}  // namespace

std::string ServiceError::Message() const { return fmt::format("b2 {}: {} {}: {}", Op, StatusCode, Code, Text); }

// True when a new Authorize may help: a 401 without Retry-After. Authorizing itself is left out,
// as repeating it would gain nothing, and so are the uploads, which carry the token of their
// upload URL and not the one of the account.
bool ServiceError::ReauthenticationAdvised() const {
  return StatusCode == 401 && RetryAfter.count() < 0 && Op != "b2_authorize_account" && Op != "b2_upload_file" &&
         Op != "b2_upload_part";
}

// The endpoint, transport and state sit behind one pointer, so a copied client sees an
// authorization made through another copy.
Client::Client(std::string endpoint, std::shared_ptr<http::RoundTripper> transport)
    : shared_(std::make_shared<Shared>()) {
  shared_->endpoint = std::move(endpoint);
  shared_->transport = std::move(transport);
}

// Hands out the current state as a snapshot: a later Authorize swaps the pointer and leaves this
// one as it was. Null until the first success.
std::shared_ptr<const AuthState> Client::State() const {
  std::lock_guard lock(shared_->mu);
  return shared_->state;
}

// The copy has its own callbacks but the same shared state, so hooks can be set for one use
// without touching other users of the client.
Client Client::WithCallbacks(Callbacks cb) const {
  Client c = *this;
  c.callbacks_ = std::move(cb);
  return c;
}

// One round trip with no retry. On a 2xx the body is handed over open and the caller has to read
// and close it; otherwise it is read and closed here. OnError hears of failures without a reply,
// OnResponse of replies, good or bad.
Result<http::Response> Client::send(const std::string& op, http::Request& req) const {
  const auto start = std::chrono::system_clock::now();
  if (callbacks_.OnRequest) callbacks_.OnRequest(req);
  auto resp = shared_->transport->RoundTrip(req);
  if (!resp) {
    if (callbacks_.OnError) callbacks_.OnError(resp.error());
    return Unexpected(Error(s3client::URLError{.Op = req.Method, .URL = req.Url.String(), .Err = resp.error()}));
  }
  if (resp->StatusCode >= 200 && resp->StatusCode <= 299) {
    if (callbacks_.OnResponse) callbacks_.OnResponse(req, *resp, start, Error());
    return resp;
  }
  io::LimitReader limited(*resp->Body, kMaxErrorBody);
  auto body = io::ReadAll(limited);
  (void)resp->Body->Close();
  // A body that could not be read counts as empty, so the status still reaches the caller. One cut
  // at 64 KiB no longer parses as JSON and ends up whole in the message.
  Error err(serviceErrorOf(op, *resp, body ? *body : std::string()));
  if (callbacks_.OnResponse) callbacks_.OnResponse(req, *resp, start, err);
  return Unexpected(err);
}

// The only request with Basic credentials, and the only one sent to the configured endpoint; the
// later ones use the URLs returned here. It may be repeated to renew the token.
Error Client::Authorize(const Context& ctx, const std::string& keyID, const std::string& key) const {
  http::Request req;
  req.Method = "GET";
  req.Ctx = ctx;
  VORERERO_TRY(req.Url, urlOf(shared_->endpoint, "/b2api/v2/b2_authorize_account", "/b2api/v2/b2_authorize_account"));
  http::HeaderSet(req.Headers, "Authorization", "Basic " + encoding::Base64Encode(keyID + ":" + key));
  VORERERO_TRY(http::Response resp, send("b2_authorize_account", req));
  VORERERO_TRY(std::string body, readBody(*resp.Body, "b2_authorize_account"));
  VORERERO_TRY(json j, parseJSON(body, "b2_authorize_account"));
  auto state = std::make_shared<AuthState>();
  state->AccountID = field<std::string>(j, "accountId");
  state->Token = field<std::string>(j, "authorizationToken");
  state->APIURL = field<std::string>(j, "apiUrl");
  state->DownloadURL = field<std::string>(j, "downloadUrl");
  state->MinimumPartSize = field<int64_t>(j, "absoluteMinimumPartSize");
  // Checked before anything is stored, so an unusable reply leaves the former state in place.
  if (state->Token.empty() || state->APIURL.empty() || state->DownloadURL.empty()) {
    return errors::New("b2: b2_authorize_account gave no token or URLs");
  }
  // The lock is taken only for the swap, not during the network round trip, so State never waits
  // for B2.
  std::lock_guard lock(shared_->mu);
  shared_->state = std::move(state);
  return {};
}

// Posts q as JSON to the named operation and returns the raw reply text. withAccount adds the
// account ID, which the bucket operations on the account need; the others name their target by a
// bucket or file ID.
Result<std::string> Client::call(const Context& ctx, const std::string& op, json q, bool withAccount) const {
  // One state for the whole call: its account, URL and token belong together.
  auto state = State();
  if (!state) return Unexpected(errors::New("b2: the account is not authorised"));
  if (withAccount) q["accountId"] = state->AccountID;
  const std::string body = q.dump();
  http::Request req;
  req.Method = "POST";
  req.Ctx = ctx;
  VORERERO_TRY(req.Url, urlOf(state->APIURL, "/b2api/v2/" + op, "/b2api/v2/" + op));
  http::HeaderSet(req.Headers, "Authorization", state->Token);
  http::HeaderSet(req.Headers, "Content-Type", "application/json");
  req.Body = std::make_shared<io::StringReader>(body);
  req.ContentLength = static_cast<int64_t>(body.size());
  VORERERO_TRY(http::Response resp, send(op, req));
  return readBody(*resp.Body, op);
}

Result<std::vector<Bucket>> Client::ListBuckets(const Context& ctx, const std::string& name) const {
  json q = json::object();
  // Without a name no filter is sent, and the reply may list several buckets.
  if (!name.empty()) q["bucketName"] = name;
  VORERERO_TRY(std::string body, call(ctx, "b2_list_buckets", std::move(q), true));
  VORERERO_TRY(json j, parseJSON(body, "b2_list_buckets"));
  std::vector<Bucket> out;
  if (auto it = j.find("buckets"); it != j.end() && it->is_array()) {
    for (const json& b : *it) {
      out.push_back({.ID = field<std::string>(b, "bucketId"),
                     .Name = field<std::string>(b, "bucketName"),
                     .Type = field<std::string>(b, "bucketType")});
    }
  }
  return out;
}

// Only success or failure matters here; the reply's description of the bucket is read and dropped.
Error Client::CreateBucket(const Context& ctx, const std::string& name, const std::string& type) const {
  auto r = call(ctx, "b2_create_bucket", json{{"bucketName", name}, {"bucketType", type}}, true);
  return r ? Error() : r.error();
}

Error Client::DeleteBucket(const Context& ctx, const std::string& bucketID) const {
  auto r = call(ctx, "b2_delete_bucket", json{{"bucketId", bucketID}}, true);
  return r ? Error() : r.error();
}

// Changes just the type, the field in which the gateway keeps public or private access.
Error Client::UpdateBucket(const Context& ctx, const std::string& bucketID, const std::string& type) const {
  auto r = call(ctx, "b2_update_bucket", json{{"bucketId", bucketID}, {"bucketType", type}}, true);
  return r ? Error() : r.error();
}

// Fetches a single page; the caller goes on by passing NextFileName as the next start. Empty
// strings and counts of zero or less are left out of the request, so B2's defaults apply.
Result<FileList> Client::ListFileNames(const Context& ctx, const std::string& bucketID, const std::string& start,
                                       int64_t maxCount, const std::string& prefix,
                                       const std::string& delimiter) const {
  json q = {{"bucketId", bucketID}};
  if (!start.empty()) q["startFileName"] = start;
  if (maxCount > 0) q["maxFileCount"] = maxCount;
  if (!prefix.empty()) q["prefix"] = prefix;
  if (!delimiter.empty()) q["delimiter"] = delimiter;
  VORERERO_TRY(std::string body, call(ctx, "b2_list_file_names", std::move(q)));
  VORERERO_TRY(json j, parseJSON(body, "b2_list_file_names"));
  return fileListOf(j);
}

// A name may have several versions, so a page is resumed by the pair NextFileName and NextFileID,
// not by the name alone.
Result<FileList> Client::ListFileVersions(const Context& ctx, const std::string& bucketID, const std::string& startName,
                                          const std::string& startID, int64_t maxCount,
                                          const std::string& prefix) const {
  json q = {{"bucketId", bucketID}};
  if (!startName.empty()) q["startFileName"] = startName;
  if (!startID.empty()) q["startFileId"] = startID;
  if (maxCount > 0) q["maxFileCount"] = maxCount;
  if (!prefix.empty()) q["prefix"] = prefix;
  VORERERO_TRY(std::string body, call(ctx, "b2_list_file_versions", std::move(q)));
  VORERERO_TRY(json j, parseJSON(body, "b2_list_file_versions"));
  return fileListOf(j);
}

// Removes one version, named by both its name and ID; older versions of the same name stay.
Error Client::DeleteFileVersion(const Context& ctx, const std::string& name, const std::string& fileID) const {
  json q = {{"fileName", name}, {"fileId", fileID}};
  auto r = call(ctx, "b2_delete_file_version", std::move(q));
  return r ? Error() : r.error();
}

Result<File> Client::GetFileInfo(const Context& ctx, const std::string& fileID) const {
  json q = {{"fileId", fileID}};
  VORERERO_TRY(std::string body, call(ctx, "b2_get_file_info", std::move(q)));
  VORERERO_TRY(json j, parseJSON(body, "b2_get_file_info"));
  return fileOf(j);
}

// Sends data to an upload URL with that URL's own token, not the account's. The body is read as it
// is sent, so a caller that wants to try again needs a fresh or rewound reader.
Result<std::string> Client::upload(const Context& ctx, const std::string& op, const std::string& url,
                                   const std::string& token, http::Header headers, io::Reader& body,
                                   int64_t size) const {
  http::Request req;
  req.Method = "POST";
  req.Ctx = ctx;
  VORERERO_TRY(req.Url, http::ParseURL(url));
  req.Headers = std::move(headers);
  http::HeaderSet(req.Headers, "Authorization", token);
  // Tells B2 that the SHA-1 follows the data as 40 hex digits, so the data need not be read once
  // beforehand to compute it.
  http::HeaderSet(req.Headers, "X-Bz-Content-Sha1", "hex_digits_at_end");
  auto reader = std::make_shared<Reader>(body, size);
  req.Body = reader;
  // The length must be the reader's, which covers the appended digest, and not size, which is that
  // of the data alone.
  req.ContentLength = reader->Size();
  auto resp = send(op, req);
  // The data's own failure (a short or corrupt body) is the one to report.
  if (reader->SourceError()) return Unexpected(reader->SourceError());
  if (!resp) return Unexpected(resp.error());
  return readBody(*resp->Body, op);
}

// Needs two requests: one for an upload URL, then the upload itself. If the first fails, nothing
// has been read from body yet.
Result<File> Client::UploadFile(const Context& ctx, const std::string& bucketID, const std::string& name,
                                const std::string& contentType, const FileInfoMap& info, io::Reader& body,
                                int64_t size) const {
  VORERERO_TRY(std::string urlReply, call(ctx, "b2_get_upload_url", json{{"bucketId", bucketID}}));
  VORERERO_TRY(json u, parseJSON(urlReply, "b2_get_upload_url"));
  http::Header h;
  http::HeaderSet(h, "X-Bz-File-Name", http::Escape(name, keepNameByte));
  // "b2/x-auto" lets B2 choose the content type from the file name.
  http::HeaderSet(h, "Content-Type", contentType.empty() ? "b2/x-auto" : contentType);
  // Info values are escaped more strictly than the name: here '/' is encoded as well.
  // fileOfHeaders undoes this on download.
  for (const auto& [k, v] : info) http::HeaderSet(h, "X-Bz-Info-" + k, http::Escape(v, http::IsUnreserved));
  VORERERO_TRY(std::string reply, upload(ctx, "b2_upload_file", field<std::string>(u, "uploadUrl"),
                                         field<std::string>(u, "authorizationToken"), std::move(h), body, size));
  VORERERO_TRY(json j, parseJSON(reply, "b2_upload_file"));
  return fileOf(j);
}

// length decides the request: 0 asks for headers only by HEAD, a positive one for that many bytes,
// a negative one for everything from offset on. The returned Body is still open and belongs to the
// caller.
Result<Download> Client::DownloadFileByName(const Context& ctx, const std::string& bucket, const std::string& name,
                                            int64_t offset, int64_t length) const {
  auto state = State();
  if (!state) return Unexpected(errors::New("b2: the account is not authorised"));
  http::Request req;
  req.Method = length == 0 ? "HEAD" : "GET";
  req.Ctx = ctx;
  // Plain and escaped forms are built side by side, as urlOf needs them to match.
  VORERERO_TRY(req.Url, urlOf(state->DownloadURL, "/file/" + bucket + "/" + name,
                              "/file/" + http::Escape(bucket, keepNameByte) + "/" + http::Escape(name, keepNameByte)));
  http::HeaderSet(req.Headers, "Authorization", state->Token);
  if (length > 0) {
    // Both ends of an HTTP range are inclusive, hence the - 1: offset 10 and length 5 ask for
    // "bytes=10-14".
    http::HeaderSet(req.Headers, "Range", fmt::format("bytes={}-{}", offset, offset + length - 1));
  } else if (offset > 0) {
    http::HeaderSet(req.Headers, "Range", fmt::format("bytes={}-", offset));
  }
  VORERERO_TRY(http::Response resp, send("b2_download_file_by_name", req));
  Download d{.Info = fileOfHeaders(resp.Headers), .Body = std::move(resp.Body)};
  if (d.Info.Name.empty()) d.Info.Name = name;
  return d;
}

// Opens a multi-part upload. The ID of the returned file is what UploadPart, ListParts,
// FinishLargeFile and CancelLargeFile take.
Result<File> Client::StartLargeFile(const Context& ctx, const std::string& bucketID, const std::string& name,
                                    const std::string& contentType, const FileInfoMap& info) const {
  json q = {{"bucketId", bucketID},
            {"fileName", name},
            {"contentType", contentType.empty() ? "b2/x-auto" : contentType},
            {"fileInfo", info}};
  VORERERO_TRY(std::string body, call(ctx, "b2_start_large_file", std::move(q)));
  VORERERO_TRY(json j, parseJSON(body, "b2_start_large_file"));
  return fileOf(j);
}

// Fetches a fresh part URL for each part, so no URL is shared between uploads running at the same
// time.
Result<std::string> Client::UploadPart(const Context& ctx, const std::string& fileID, int64_t number, io::Reader& body,
                                       int64_t size) const {
  VORERERO_TRY(std::string urlReply, call(ctx, "b2_get_upload_part_url", json{{"fileId", fileID}}));
  VORERERO_TRY(json u, parseJSON(urlReply, "b2_get_upload_part_url"));
  http::Header h;
  http::HeaderSet(h, "X-Bz-Part-Number", std::to_string(number));
  VORERERO_TRY(std::string reply, upload(ctx, "b2_upload_part", field<std::string>(u, "uploadUrl"),
                                         field<std::string>(u, "authorizationToken"), std::move(h), body, size));
  VORERERO_TRY(json j, parseJSON(reply, "b2_upload_part"));
  // The caller must keep this digest: FinishLargeFile wants the digests of all parts.
  return field<std::string>(j, "contentSha1");
}

// One page of the parts stored so far, from part number start on. start is always sent, and B2
// numbers parts from 1.
Result<PartList> Client::ListParts(const Context& ctx, const std::string& fileID, int64_t start,
                                   int64_t maxCount) const {
  json q = {{"fileId", fileID}, {"startPartNumber", start}};
  if (maxCount > 0) q["maxPartCount"] = maxCount;
  VORERERO_TRY(std::string body, call(ctx, "b2_list_parts", std::move(q)));
  VORERERO_TRY(json j, parseJSON(body, "b2_list_parts"));
  PartList out;
  if (auto it = j.find("parts"); it != j.end() && it->is_array()) {
    for (const json& p : *it) {
      out.Parts.push_back({.Number = field<int64_t>(p, "partNumber"),
                           .Sha1 = field<std::string>(p, "contentSha1"),
                           .Size = field<int64_t>(p, "contentLength")});
    }
  }
  // A null here reads as 0, which is no valid part number and so marks the last page.
  out.NextPartNumber = field<int64_t>(j, "nextPartNumber");
  return out;
}

// Joins the parts into one file. The digests must be in the order of the part numbers, since their
// position in the array says which part they belong to.
Result<File> Client::FinishLargeFile(const Context& ctx, const std::string& fileID,
                                     const std::vector<std::string>& partSha1s) const {
  json q = {{"fileId", fileID}, {"partSha1Array", partSha1s}};
  VORERERO_TRY(std::string body, call(ctx, "b2_finish_large_file", std::move(q)));
  VORERERO_TRY(json j, parseJSON(body, "b2_finish_large_file"));
  return fileOf(j);
}

// Gives up an unfinished large file along with the parts uploaded for it.
Error Client::CancelLargeFile(const Context& ctx, const std::string& fileID) const {
  auto r = call(ctx, "b2_cancel_large_file", json{{"fileId", fileID}});
  return r ? Error() : r.error();
}

// Pages go on by file ID alone, and the prefix is called "namePrefix" in this request, unlike
// "prefix" in the other listings.
Result<FileList> Client::ListUnfinishedLargeFiles(const Context& ctx, const std::string& bucketID,
                                                  const std::string& prefix, const std::string& startID,
                                                  int64_t maxCount) const {
  json q = {{"bucketId", bucketID}};
  if (!prefix.empty()) q["namePrefix"] = prefix;
  if (!startID.empty()) q["startFileId"] = startID;
  if (maxCount > 0) q["maxFileCount"] = maxCount;
  VORERERO_TRY(std::string body, call(ctx, "b2_list_unfinished_large_files", std::move(q)));
  VORERERO_TRY(json j, parseJSON(body, "b2_list_unfinished_large_files"));
  return fileListOf(j);
}

}  // namespace vorerero::cmd::b2
