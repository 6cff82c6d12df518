/*
 * Turns blob storage operations into signed HTTP requests, and the replies back into structs,
 * strings or errors. An operation builds its request with newRequest, adds its own headers and
 * body, and hands it to exchange, which dates, signs and sends it; exchangeDiscard does the same
 * where only success matters. Headers have to be in place before exchange, because the signature
 * covers them. A reply outside 2xx leaves exchange as an error, so the operations parse successful
 * replies only. Account, key and transport sit in one immutable block shared by copies of a
 * client, while the sender belongs to each copy.
 */
#include "cmd/gateway/azure/blob_client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <pugixml.hpp>

#include "cmd/gateway/azure/shared_key.h"
#include "pkg/base/ascii.h"
#include "s3client/pkg/http/date.h"
#include "s3client/transport.h"

namespace vorerero::cmd::azure {

namespace http = s3client::http;

namespace {

// Error replies are short; a longer one is cut, not held.
constexpr int64_t kMaxErrorBody = int64_t{64} * 1024;

// The slash is kept so that a blob name such as "dir/file" stays a path of two segments; query
// keys and values are escaped without this exception.
bool keepPathByte(unsigned char c) { return http::IsUnreserved(c) || c == '/'; }

std::string lowerText(std::string s) {
  // tolower is undefined for negative values, so a byte above 127 has to pass through unsigned
  // char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void setProperties(http::Request& req, const ContentProperties& p) {
  // The table points into p instead of copying its strings, so it is valid only as long as p is.
  const std::pair<const char*, const std::string*> fields[] = {
      {"x-ms-blob-cache-control", &p.CacheControl},       {"x-ms-blob-content-disposition", &p.ContentDisposition},
      {"x-ms-blob-content-encoding", &p.ContentEncoding}, {"x-ms-blob-content-language", &p.ContentLanguage},
      {"x-ms-blob-content-md5", &p.ContentMD5},           {"x-ms-blob-content-type", &p.ContentType},
  };
  for (const auto& [name, value] : fields) {
    // An empty field sends no header at all, so a caller cannot ask for an explicitly empty value.
    if (!value->empty()) req.Headers[name] = {*value};
  }
}

void setMetadata(http::Request& req, const BlobMetadata& meta) {
  // The name is appended as it stands: "owner" is sent as "x-ms-meta-owner". Assigning replaces a
  // value set earlier under the same key.
  for (const auto& [name, value] : meta) req.Headers["x-ms-meta-" + name] = {value};
}

void setBody(http::Request& req, std::shared_ptr<io::Reader> body, int64_t length) {
  // Without a reader or with a length of 0 the request is left untouched. The length is taken on
  // trust from the caller; nothing here compares it with what the reader yields.
  if (length > 0 && body) {
    req.Body = std::move(body);
    req.ContentLength = length;
  }
}

void setXMLBody(http::Request& req, std::string xml) {
  // The size is taken before the move, since a moved-from string no longer has a dependable
  // length.
  const auto n = static_cast<int64_t>(xml.size());
  setBody(req, std::make_shared<io::StringReader>(std::move(xml)), n);
}

// pugixml returns "" for a missing child, so an absent property becomes an empty string and an
// absent length becomes 0. Metadata and copy status stay empty here, unlike in
// PropertiesFromHeaders.
BlobProperties propertiesFromXML(const pugi::xml_node& props) {
  BlobProperties p;
  p.LastModified = props.child_value("Last-Modified");
  p.Etag = props.child_value("Etag");
  p.Content.ContentLength = std::strtoll(props.child_value("Content-Length"), nullptr, 10);
  p.Content.ContentType = props.child_value("Content-Type");
  p.Content.ContentEncoding = props.child_value("Content-Encoding");
  p.Content.ContentLanguage = props.child_value("Content-Language");
  p.Content.ContentMD5 = props.child_value("Content-MD5");
  p.Content.CacheControl = props.child_value("Cache-Control");
  p.Content.ContentDisposition = props.child_value("Content-Disposition");
  return p;
}

Result<pugi::xml_document> parseXML(const std::string& body) {
  pugi::xml_document doc;
  // load_buffer works on its own copy of the text, so the document stays valid after body is gone.
  if (!doc.load_buffer(body.data(), body.size())) return Unexpected(errors::New("malformed XML reply of the service"));
  return doc;
}

}  // namespace

BlobProperties PropertiesFromHeaders(const http::Header& h) {
  BlobProperties p;
  auto get = [&](std::string_view name) { return http::HeaderGet(h, name); };
  p.LastModified = get("Last-Modified");
  p.Etag = get("Etag");
  // An absent or non-numeric length comes out as 0, so 0 does not prove that the blob is empty.
  p.Content.ContentLength = std::strtoll(get("Content-Length").c_str(), nullptr, 10);
  p.Content.ContentType = get("Content-Type");
  p.Content.ContentEncoding = get("Content-Encoding");
  p.Content.ContentLanguage = get("Content-Language");
  p.Content.ContentMD5 = get("Content-Md5");
  p.Content.CacheControl = get("Cache-Control");
  p.Content.ContentDisposition = get("Content-Disposition");
  p.CopyStatus = get("X-Ms-Copy-Status");
  p.CopyStatusDescription = get("X-Ms-Copy-Status-Description");
  for (const auto& [name, values] : h) {
    std::string n = lowerText(name);
    // The prefix is 10 characters long, so "X-Ms-Meta-Owner" is stored as "owner". Lowering first
    // makes the match independent of case; of several values under one header the first is kept.
    if (n.starts_with("x-ms-meta-") && !values.empty()) p.Metadata[n.substr(10)] = values.front();
  }
  return p;
}

BlobClient::BlobClient(std::string account, std::string key, bool secure, std::shared_ptr<http::RoundTripper> transport)
    : shared_(std::make_shared<const Shared>(
          Shared{.account = std::move(account), .key = std::move(key), .secure = secure, .transport = transport})) {
  // The initializer has already copied the pointer into the shared block, so it can be moved here.
  // The lambda holds its own reference to the transport and does not capture this, which keeps it
  // valid in copies of the client.
  sender_ = [t = std::move(transport)](http::Request& req) { return t->RoundTrip(req); };
}

// The host is the account's own, even when the sender redirects requests elsewhere. Container "c"
// and blob "a/b" give the path "/c/a/b".
std::string BlobClient::BlobURL(const std::string& container, const std::string& blob) const {
  return std::string(shared_->secure ? "https" : "http") + "://" + AccountHost() + "/" +
         http::Escape(container, keepPathByte) + "/" + http::Escape(blob, keepPathByte);
}

// An empty blob addresses the container, and an empty container the account root. The pairs of
// query keep their order: restype=container, then comp=list, becomes
// "restype=container&comp=list".
http::Request BlobClient::newRequest(const Context& ctx, const std::string& method, const std::string& container,
                                     const std::string& blob,
                                     const std::vector<std::pair<std::string, std::string>>& query) const {
  http::Request req;
  req.Method = method;
  req.Ctx = ctx;
  req.Url.Scheme = shared_->secure ? "https" : "http";
  req.Url.Host = AccountHost();
  req.Url.Path = "/" + container;
  if (!blob.empty()) req.Url.Path += "/" + blob;
  // Path holds the plain names and RawPath the escaped form of the same text, so both must be
  // changed together.
  req.Url.RawPath = http::Escape(req.Url.Path, keepPathByte);
  std::string q;
  for (const auto& [k, v] : query) {
    // Escaping covers "/", "+", "&" and "=" too; a base64 block ID may contain three of these and
    // would otherwise be misread as query syntax.
    q += (q.empty() ? "" : "&") + http::Escape(k, http::IsUnreserved) + "=" + http::Escape(v, http::IsUnreserved);
  }
  req.Url.RawQuery = q;
  req.Headers["x-ms-version"] = {std::string(kAPIVersion)};
  return req;
}

Result<http::Response> BlobClient::exchange(http::Request& req) const {
  // The date is stamped on each call, right before signing, because the signature covers it and
  // the service refuses requests whose date is too old.
  req.Headers["x-ms-date"] = {http::FormatHTTPDate(std::chrono::system_clock::now())};
  SignSharedKey(req, shared_->account, shared_->key);
  auto resp = sender_(req);
  if (!resp) return resp;
  // The body is still open and unread at this point; whoever receives the response has to read or
  // close it.
  if (resp->StatusCode >= 200 && resp->StatusCode <= 299) return resp;
  io::LimitReader limited(*resp->Body, kMaxErrorBody);
  // At most 65536 bytes are read. If the read itself fails, the error is built from the response
  // and an empty body, so the caller still gets the service's refusal and not the read failure.
  auto body = io::ReadAll(limited);
  (void)resp->Body->Close();
  return Unexpected(Error(parseServiceError(*resp, body ? *body : std::string())));
}

// Reads the reply to its end before closing it, which lets a transport reuse the connection. A
// failure during that read fails the call even though the status was 2xx.
Error BlobClient::exchangeDiscard(http::Request& req) const {
  VORERERO_TRY(http::Response resp, exchange(req));
  io::DiscardWriter sink;
  auto copied = io::Copy(sink, *resp.Body);
  (void)resp.Body->Close();
  return copied ? Error() : copied.error();
}

Result<std::vector<ContainerItem>> BlobClient::ListContainers(const Context& ctx, const std::string& prefix) const {
  std::vector<ContainerItem> out;
  std::string marker;
  do {
    // The query is rebuilt for each page, so a new marker replaces the last one instead of being
    // added to it.
    std::vector<std::pair<std::string, std::string>> q = {{"comp", "list"}};
    if (!prefix.empty()) q.emplace_back("prefix", prefix);
    if (!marker.empty()) q.emplace_back("marker", marker);
    http::Request req = newRequest(ctx, "GET", "", "", q);
    req.Url.Path = "/";
    req.Url.RawPath = "/";
    VORERERO_TRY(http::Response resp, exchange(req));
    VORERERO_TRY(std::string body, readResponseBody(*resp.Body));
    VORERERO_TRY(pugi::xml_document doc, parseXML(body));
    pugi::xml_node results = doc.child("EnumerationResults");
    // A missing element is a null node in pugixml and iterates as empty, so a page without
    // containers is no error and paging goes on by its marker.
    for (pugi::xml_node c : results.child("Containers").children("Container")) {
      out.push_back(
          {.Name = c.child_value("Name"), .LastModified = c.child("Properties").child_value("Last-Modified")});
    }
    std::string next = results.child_value("NextMarker");
    // A service that answers its own marker again would page for ever.
    if (!next.empty() && next == marker)
      return Unexpected(errors::New("azure: the container listing repeats its marker"));
    // An empty marker ends the loop: pages answering "m1", "m2" and "" make three requests.
    marker = std::move(next);
  } while (!marker.empty());
  return out;
}

Error BlobClient::CreateContainer(const Context& ctx, const std::string& container) const {
  // restype=container tells the service that the path names a container and not a blob.
  http::Request req = newRequest(ctx, "PUT", container, "", {{"restype", "container"}});
  return exchangeDiscard(req);
}

Error BlobClient::DeleteContainer(const Context& ctx, const std::string& container) const {
  http::Request req = newRequest(ctx, "DELETE", container, "", {{"restype", "container"}});
  return exchangeDiscard(req);
}

Result<std::string> BlobClient::GetContainerAccess(const Context& ctx, const std::string& container) const {
  http::Request req = newRequest(ctx, "GET", container, "", {{"restype", "container"}, {"comp", "acl"}});
  VORERERO_TRY(http::Response resp, exchange(req));
  (void)readResponseBody(*resp.Body);
  // The access level travels in a header, and a missing header reads as "", the private level. The
  // body holds the access policies, which are not used, so its outcome is ignored.
  return http::HeaderGet(resp.Headers, "X-Ms-Blob-Public-Access");
}

Error BlobClient::SetContainerAccess(const Context& ctx, const std::string& container, const std::string& level) const {
  http::Request req = newRequest(ctx, "PUT", container, "", {{"restype", "container"}, {"comp", "acl"}});
  // Leaving the header out is how the private level is requested.
  if (!level.empty()) req.Headers["x-ms-blob-public-access"] = {level};
  // The service replaces the container's access policy as a whole, so the empty list also removes
  // stored policies.
  setXMLBody(req, R"(<?xml version="1.0" encoding="utf-8"?><SignedIdentifiers></SignedIdentifiers>)");
  return exchangeDiscard(req);
}

// Fetches a single page, unlike ListContainers. To go on, the caller passes NextMarker back as
// marker; a page can be empty and still carry one, so only an empty NextMarker means the end.
Result<BlobList> BlobClient::ListBlobs(const Context& ctx, const std::string& container, const std::string& prefix,
                                       const std::string& delimiter, const std::string& marker,
                                       int64_t maxResults) const {
  std::vector<std::pair<std::string, std::string>> q = {{"restype", "container"}, {"comp", "list"}};
  if (!prefix.empty()) q.emplace_back("prefix", prefix);
  if (!delimiter.empty()) q.emplace_back("delimiter", delimiter);
  if (!marker.empty()) q.emplace_back("marker", marker);
  if (maxResults > 0) q.emplace_back("maxresults", std::to_string(maxResults));
  http::Request req = newRequest(ctx, "GET", container, "", q);
  VORERERO_TRY(http::Response resp, exchange(req));
  VORERERO_TRY(std::string body, readResponseBody(*resp.Body));
  VORERERO_TRY(pugi::xml_document doc, parseXML(body));
  pugi::xml_node root = doc.child("EnumerationResults");
  BlobList out;
  // Blobs and prefixes arrive mixed in one sequence and are split into two lists, each in reply
  // order; their order relative to each other is lost. Elements with other names are skipped.
  for (pugi::xml_node n : root.child("Blobs").children()) {
    if (std::string_view(n.name()) == "Blob") {
      out.Blobs.push_back({.Name = n.child_value("Name"), .Properties = propertiesFromXML(n.child("Properties"))});
    } else if (std::string_view(n.name()) == "BlobPrefix") {
      out.Prefixes.emplace_back(n.child_value("Name"));
    }
  }
  out.NextMarker = root.child_value("NextMarker");
  return out;
}

Result<BlobProperties> BlobClient::GetBlobProperties(const Context& ctx, const std::string& container,
                                                     const std::string& blob) const {
  http::Request req = newRequest(ctx, "HEAD", container, blob, {});
  VORERERO_TRY(http::Response resp, exchange(req));
  (void)resp.Body->Close();
  return PropertiesFromHeaders(resp.Headers);
}

// Gives back only success or failure; the metadata in the reply's headers is not handed to the
// caller.
Error BlobClient::GetBlobMetadata(const Context& ctx, const std::string& container, const std::string& blob) const {
  http::Request req = newRequest(ctx, "HEAD", container, blob, {{"comp", "metadata"}});
  VORERERO_TRY(http::Response resp, exchange(req));
  return resp.Body->Close();
}

Result<http::Response> BlobClient::GetBlob(const Context& ctx, const std::string& container, const std::string& blob,
                                           std::optional<std::pair<int64_t, int64_t>> range,
                                           const std::string& ifMatch) const {
  http::Request req = newRequest(ctx, "GET", container, blob, {});
  if (range) {
    // Both ends are inclusive: {0, 99} asks for 100 bytes as "bytes=0-99", and {100, -1} becomes
    // "bytes=100-".
    req.Headers["x-ms-range"] = {range->second >= 0
                                     ? "bytes=" + std::to_string(range->first) + "-" + std::to_string(range->second)
                                     : "bytes=" + std::to_string(range->first) + "-"};
  }
  // If the blob has changed, the service answers 412, which exchange turns into an error before
  // any body reaches the caller.
  if (!ifMatch.empty()) http::HeaderSet(req.Headers, "If-Match", ifMatch);
  return exchange(req);
}

Result<std::string> BlobClient::GetBlobBytes(const Context& ctx, const std::string& container,
                                             const std::string& blob) const {
  VORERERO_TRY(http::Response resp, GetBlob(ctx, container, blob, std::nullopt));
  return readResponseBody(*resp.Body);
}

Error BlobClient::PutBlob(const Context& ctx, const std::string& container, const std::string& blob,
                          std::shared_ptr<io::Reader> body, int64_t length, const ContentProperties& props,
                          const BlobMetadata& meta) const {
  http::Request req = newRequest(ctx, "PUT", container, blob, {});
  req.Headers["x-ms-blob-type"] = {"BlockBlob"};
  setProperties(req, props);
  setMetadata(req, meta);
  setBody(req, std::move(body), length);
  return exchangeDiscard(req);
}

Error BlobClient::PutBlock(const Context& ctx, const std::string& container, const std::string& blob,
                           const std::string& blockID, std::shared_ptr<io::Reader> body, int64_t length) const {
  // The block is only staged; it becomes part of the blob once PutBlockList names the same
  // blockID.
  http::Request req = newRequest(ctx, "PUT", container, blob, {{"comp", "block"}, {"blockid", blockID}});
  setBody(req, std::move(body), length);
  return exchangeDiscard(req);
}

Error BlobClient::PutBlockList(const Context& ctx, const std::string& container, const std::string& blob,
                               const std::vector<std::string>& blockIDs, const ContentProperties& props,
                               const BlobMetadata& meta) const {
  http::Request req = newRequest(ctx, "PUT", container, blob, {{"comp", "blocklist"}});
  setProperties(req, props);
  setMetadata(req, meta);
  std::string xml = R"(<?xml version="1.0" encoding="utf-8"?><BlockList>)";
  // The order of blockIDs is the order of the blob's content. The IDs go in without XML escaping,
  // so they must be free of "<" and "&", as base64 text is.
  for (const std::string& id : blockIDs) xml += "<Uncommitted>" + id + "</Uncommitted>";
  xml += "</BlockList>";
  setXMLBody(req, std::move(xml));
  return exchangeDiscard(req);
}

Error BlobClient::SetBlobProperties(const Context& ctx, const std::string& container, const std::string& blob,
                                    const ContentProperties& props) const {
  http::Request req = newRequest(ctx, "PUT", container, blob, {{"comp", "properties"}});
  // The service clears content properties that the request leaves out, so a caller changing one
  // has to pass the others again.
  setProperties(req, props);
  return exchangeDiscard(req);
}

Error BlobClient::SetBlobMetadata(const Context& ctx, const std::string& container, const std::string& blob,
                                  const BlobMetadata& meta) const {
  http::Request req = newRequest(ctx, "PUT", container, blob, {{"comp", "metadata"}});
  // The service replaces the metadata as a whole: names missing from meta are dropped, and an
  // empty map removes them all.
  setMetadata(req, meta);
  return exchangeDiscard(req);
}

Result<BlobProperties> BlobClient::CopyBlob(const Context& ctx, const std::string& container, const std::string& blob,
                                            const std::string& sourceURL, const BlobMetadata& meta) const {
  http::Request req = newRequest(ctx, "PUT", container, blob, {});
  req.Headers["x-ms-copy-source"] = {sourceURL};
  setMetadata(req, meta);
  VORERERO_TRY(http::Response resp, exchange(req));
  (void)readResponseBody(*resp.Body);
  std::string status = http::HeaderGet(resp.Headers, "X-Ms-Copy-Status");
  // The waits run 50, 100, 200, 400, 800 and then 1000 ms each. There is no limit on the number of
  // polls; besides a result or an error, only ctx ends the loop.
  for (auto wait = std::chrono::milliseconds(50);; wait = std::min(wait * 2, std::chrono::milliseconds(1000))) {
    // A copy that is already finished skips the wait and reads the properties at once; a pending
    // one waits first.
    if (status != "pending") {
      VORERERO_TRY(BlobProperties props, GetBlobProperties(ctx, container, blob));
      // An empty status counts as finished. What is neither finished nor pending below becomes an
      // error with the service's description.
      if (props.CopyStatus.empty() || props.CopyStatus == "success") return props;
      if (props.CopyStatus != "pending") {
        return Unexpected(
            errors::Errorf("copy of {} {}: {}", sourceURL, props.CopyStatus, props.CopyStatusDescription));
      }
    }
    if (ctx.WaitFor(wait)) return Unexpected(ctx.Err());
    // Clearing the status sends each later round to GetBlobProperties, since the copy reply's
    // status is out of date after the first wait.
    status.clear();
  }
}

Error BlobClient::DeleteBlob(const Context& ctx, const std::string& container, const std::string& blob) const {
  // Deleting a blob that does not exist is reported as an error, because the service's 404 is
  // outside 2xx.
  http::Request req = newRequest(ctx, "DELETE", container, blob, {});
  return exchangeDiscard(req);
}

}  // namespace vorerero::cmd::azure
