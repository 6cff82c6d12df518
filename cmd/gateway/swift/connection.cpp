/*
 * Carries out container and object operations against a Swift service and turns the replies into
 * records and headers. An operation fills in a request; call supplies the token, signing in first
 * when there is none, and send builds the URL and turns a reply outside 2xx into an error. A
 * refused token is renewed once, and a request without a body is then sent again. The token lives
 * in box_ behind its mutex and is copied out for use, so the lock isn't held during an exchange. A
 * successful reply arrives with its body open, and the operation closes it or hands it to its
 * caller.
 */
#include "cmd/gateway/swift/connection.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "cmd/gateway/swift/auth.h"
#include "cmd/gateway/swift/swift_client_errors.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/mimedb/mimedb.h"
#include "s3client/pkg/http/date.h"
#include "s3client/pkg/http/url.h"

namespace vorerero::cmd::swift {

namespace http = s3client::http;
using json = nlohmann::json;

namespace {

constexpr int64_t kMaxListingReply = int64_t{64} * 1024 * 1024;

// Keeps "/" unescaped, so the slashes within an object name stay path separators in the URL and in
// X-Copy-From.
bool keepPathByte(unsigned char c) { return http::IsUnreserved(c) || c == '/'; }

// Etag values may come in quotes, while the hashes they are compared with have none. A lone quote
// character is left as it is.
std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// Streams a whole plain object and checks its MD5 against Swift's hash
// when the stream ends.
class hashCheckingBody final : public io::ReadCloser {
 public:
  // want is the bare hexadecimal MD5, without quotes; ObjectOpen strips them before it builds
  // this.
  hashCheckingBody(std::unique_ptr<io::ReadCloser> body, std::string want)
      : body_(std::move(body)), want_(std::move(want)), md5_(digest::Algorithm::kMD5) {}
  Result<size_t> Read(std::span<char> buf) override {
    VORERERO_TRY(size_t n, body_->Read(buf));
    // Bytes are handed on before the verdict is known, so a mismatch shows up as an error in place
    // of the end of the stream. A reader that stops early gets no check at all.
    if (n > 0) {
      (void)md5_.Write(std::span<const char>(buf.data(), n));
    } else if (!checked_) {
      // Set before the comparison, so that further reads at the end don't compare again.
      checked_ = true;
      if (encoding::HexEncode(md5_.Sum()) != want_) return Unexpected(ErrObjectCorrupted);
    }
    return n;
  }
  Error Close() override { return body_->Close(); }

 private:
  std::unique_ptr<io::ReadCloser> body_;
  std::string want_;
  digest::Hasher md5_;
  bool checked_ = false;
};

// Counts the MD5 of what is sent.
class hashingReader final : public io::Reader {
 public:
  // Holds a reference, so the wrapped reader has to outlive this object. Hex covers what has been
  // read so far and is the body's MD5 once the sender has read to the end.
  explicit hashingReader(io::Reader& r) : r_(r), md5_(digest::Algorithm::kMD5) {}
  Result<size_t> Read(std::span<char> buf) override {
    VORERERO_TRY(size_t n, r_.Read(buf));
    (void)md5_.Write(std::span<const char>(buf.data(), n));
    return n;
  }
  std::string Hex() const { return encoding::HexEncode(md5_.Sum()); }

 private:
  io::Reader& r_;
  digest::Hasher md5_;
};

std::string jsonText(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing key, a fraction or a number written as a string counts as 0.
int64_t jsonInt(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

Result<json> parseListing(const std::string& body) {
  // An empty body stands for a listing without entries; the JSON parser would refuse it.
  if (body.empty()) return json::array();
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return Unexpected(errors::New("swift: malformed listing reply"));
  return j;
}

// A delimited listing mixes objects with "subdir" entries, which carry just a name prefix. Those
// become pseudo-directories whose size, hash and time keep their defaults. Name is filled in both
// cases because the paging loop uses the last record's Name as its marker, whichever kind it is.
ObjectRecord objectRecordOf(const json& e) {
  ObjectRecord r;
  if (std::string dir = jsonText(e, "subdir"); !dir.empty()) {
    r.Name = dir;
    r.PseudoDirectory = true;
    r.ContentType = "application/directory";
    return r;
  }
  r.Name = jsonText(e, "name");
  r.ContentType = jsonText(e, "content_type");
  r.Bytes = jsonInt(e, "bytes");
  r.Hash = jsonText(e, "hash");
  if (auto t = parseISO8601(jsonText(e, "last_modified"))) {
    r.LastModified = *t;
    // Listings carry microseconds; keep them.
    const std::string lm = jsonText(e, "last_modified");
    if (auto dot = lm.find('.'); dot != std::string::npos) {
      // Reads up to six digits and pads with zeros to microseconds: ".5" gives us = 5 after one
      // digit, and five multiplications by 10 make it 500000. Digits past the sixth are dropped.
      int64_t us = 0;
      int digits = 0;
      for (size_t i = dot + 1; i < lm.size() && std::isdigit(static_cast<unsigned char>(lm[i])) && digits < 6;
           ++i, ++digits) {
        us = us * 10 + (lm[i] - '0');
      }
      for (; digits < 6; ++digits) us *= 10;
      r.LastModified += std::chrono::microseconds(us);
    }
  }
  return r;
}

std::string contentTypeOf(const std::string& object) {
  const auto dot = object.rfind('.');
  const auto slash = object.rfind('/');
  // The dot has to lie in the last path segment: "x/y.txt" is looked up as ".txt", while in
  // "a.b/c" the dot at 1 comes before the slash at 3 and the default applies.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    if (std::string t = mimedb::TypeByExtension(object.substr(dot)); !t.empty()) return t;
  }
  return "application/octet-stream";
}

}  // namespace

// Upper-cases the first letter and those after a hyphen and lower-cases the rest:
// "x-object-META-foo" becomes "X-Object-Meta-Foo" and "ETag" becomes "Etag". Lookups in a Headers
// value have to use this spelling.
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c))
                             : std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return out;
}

// Keeps the first value of a repeated header and leaves out names without values.
Headers headersOf(const http::Header& h) {
  Headers out;
  for (const auto& [name, values] : h) {
    if (!values.empty()) out[canonicalHeaderName(name)] = values.front();
  }
  return out;
}

Connection::Connection(Settings s) : s_(std::move(s)) {}

// The settings are copied, but box_ is shared: a token renewed through one copy serves the other
// too, and UnAuthenticate on one signs out both.
Connection::Connection(const Connection& other) : s_(other.s_), box_(other.box_) {}

Connection::token Connection::currentToken() const {
  std::lock_guard lock(box_->mu);
  return box_->tok;
}

void Connection::setToken(token t) const {
  std::lock_guard lock(box_->mu);
  box_->tok = std::move(t);
}

// Signs in even when a token is present. On failure the old token stays in place.
Error Connection::Authenticate(const Context& ctx) {
  VORERERO_TRY(AuthResult r, authenticate(ctx, s_));
  setToken(token{.storageUrl = std::move(r.StorageUrl), .value = std::move(r.Token), .expires = r.Expires});
  return {};
}

void Connection::UnAuthenticate() { setToken(token{}); }

bool Connection::Authenticated() const { return !currentToken().value.empty(); }

// For callers' information: call doesn't consult the expiry but renews when a request is refused.
std::optional<std::chrono::system_clock::time_point> Connection::Expires() const { return currentToken().expires; }

std::string Connection::StorageUrl() const { return currentToken().storageUrl; }

// One attempt with the given token, with no renewal. t is passed in rather than read from box_, so
// that URL and token come from the same sign-in even if another thread replaces them meanwhile.
Result<http::Response> Connection::send(const Context& ctx, const request& r, const token& t) const {
  VORERERO_TRY(http::URL u, http::ParseURL(t.storageUrl));
  // The storage URL's own path comes first, without trailing slashes: "/v1/acct/" with container
  // "c" and object "a b" gives "/v1/acct/c/a b", and RawPath holds the escaped "/v1/acct/c/a%20b".
  // An empty container addresses the account itself.
  std::string path = u.Path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!r.container.empty()) path += "/" + r.container;
  if (!r.object.empty()) path += "/" + r.object;
  u.Path = path;
  u.RawPath = http::Escape(path, keepPathByte);
  std::string q;
  for (const auto& [k, v] : r.query) {
    q += (q.empty() ? "" : "&") + http::Escape(k, http::IsUnreserved) + "=" + http::Escape(v, http::IsUnreserved);
  }
  u.RawQuery = q;
  http::Request req;
  req.Ctx = ctx;
  req.Method = r.method;
  req.Url = std::move(u);
  for (const auto& [k, v] : r.headers) http::HeaderSet(req.Headers, k, v);
  // Set after the caller's headers, so that a header of the same name among them can't replace the
  // token.
  http::HeaderSet(req.Headers, "X-Auth-Token", t.value);
  http::HeaderSet(req.Headers, "User-Agent", s_.UserAgent);
  if (r.body != nullptr) {
    // The deleter does nothing because the reader belongs to the caller, which has to keep it
    // alive until the exchange is over.
    req.Body = std::shared_ptr<io::Reader>(r.body, [](io::Reader*) {});
    req.ContentLength = r.length;
  } else if (r.method == "PUT" || r.method == "POST") {
    // States outright that no body follows, as in container creation, server-side copies and empty
    // objects.
    http::HeaderSet(req.Headers, "Content-Length", "0");
  }
  if (!s_.Transport) return Unexpected(errors::New("transport: no Transport specified"));
  VORERERO_TRY(http::Response resp, s_.Transport->RoundTrip(req));
  if (resp.StatusCode >= 200 && resp.StatusCode <= 299) return resp;
  // The error body is read off before closing, since a connection is usually reusable only once
  // its reply has been consumed. The 64 KiB limit keeps a long error page from holding up the
  // caller.
  io::DiscardWriter sink;
  io::LimitReader limited(*resp.Body, int64_t{64} * 1024);
  (void)io::Copy(sink, limited);
  (void)resp.Body->Close();
  return Unexpected(statusError(resp.StatusCode, !r.object.empty(), r.method, path));
}

Result<http::Response> Connection::call(const Context& ctx, const request& r) const {
  // Works on a copy of the token. Threads that find it empty or refused at the same time may each
  // sign in, and the last result stored is the one kept.
  token t = currentToken();
  if (t.value.empty()) {
    VORERERO_TRY(AuthResult a, authenticate(ctx, s_));
    t = token{.storageUrl = std::move(a.StorageUrl), .value = std::move(a.Token), .expires = a.Expires};
    setToken(t);
  }
  auto resp = send(ctx, r, t);
  // Other errors go straight back to the caller; a new token wouldn't change them.
  if (resp || !errors::Is(resp.error(), ErrAuthorizationFailed)) return resp;
  // The token was revoked or ran out: renew it once. A body stream was
  // spent on the refused attempt, so that request fails; the next one goes
  // with the new token.
  VORERERO_TRY(AuthResult a, authenticate(ctx, s_));
  t = token{.storageUrl = std::move(a.StorageUrl), .value = std::move(a.Token), .expires = a.Expires};
  setToken(t);
  // resp still holds the refusal here, so the caller sees the authorization error although the new
  // token is already stored.
  if (r.body != nullptr) return resp;
  return send(ctx, r, t);
}

Result<std::pair<ContainerRecord, Headers>> Connection::Container(const Context& ctx,
                                                                  const std::string& container) const {
  VORERERO_TRY(http::Response resp, call(ctx, {.method = "HEAD", .container = container}));
  (void)resp.Body->Close();
  Headers h = headersOf(resp.Headers);
  // The account of a container comes from reply headers; a missing one reads as an empty string,
  // which strtoll turns into 0.
  ContainerRecord c{.Name = container,
                    .Count = std::strtoll(h["X-Container-Object-Count"].c_str(), nullptr, 10),
                    .Bytes = std::strtoll(h["X-Container-Bytes-Used"].c_str(), nullptr, 10)};
  return std::make_pair(std::move(c), std::move(h));
}

Error Connection::ContainerCreate(const Context& ctx, const std::string& container, const Headers& h) const {
  VORERERO_TRY(http::Response resp, call(ctx, {.method = "PUT", .container = container, .headers = h}));
  return resp.Body->Close();
}

Error Connection::ContainerDelete(const Context& ctx, const std::string& container) const {
  VORERERO_TRY(http::Response resp, call(ctx, {.method = "DELETE", .container = container}));
  return resp.Body->Close();
}

// An empty container name lists the account's containers. A Limit of 0 or less sends no limit and
// leaves the page size to the service. A reply longer than kMaxListingReply is cut, and the cut
// array then fails in parseListing.
Result<std::string> Connection::listing(const Context& ctx, const std::string& container, const ListOpts& o) const {
  request r{.method = "GET", .container = container};
  r.query.emplace_back("format", "json");
  if (o.Limit > 0) r.query.emplace_back("limit", std::to_string(o.Limit));
  if (!o.Marker.empty()) r.query.emplace_back("marker", o.Marker);
  if (!o.Prefix.empty()) r.query.emplace_back("prefix", o.Prefix);
  if (o.Delimiter != 0) r.query.emplace_back("delimiter", std::string(1, o.Delimiter));
  VORERERO_TRY(http::Response resp, call(ctx, r));
  io::LimitReader limited(*resp.Body, kMaxListingReply);
  auto body = io::ReadAll(limited);
  (void)resp.Body->Close();
  return body;
}

Result<std::vector<ContainerRecord>> Connection::Containers(const Context& ctx, const ListOpts& opts) const {
  std::vector<ContainerRecord> out;
  ListOpts o = opts;
  // The caller's Limit is replaced: this method returns all containers after the marker, fetched
  // in pages of fixed size.
  o.Limit = kListingPage;
  for (;;) {
    VORERERO_TRY(std::string body, listing(ctx, "", o));
    VORERERO_TRY(json page, parseListing(body));
    for (const auto& e : page) {
      out.push_back({.Name = jsonText(e, "name"), .Count = jsonInt(e, "count"), .Bytes = jsonInt(e, "bytes")});
    }
    // A page shorter than asked for is taken as the last one. The service must therefore allow
    // pages of kListingPage entries, or the first would already look like the end. Testing out for
    // emptiness also guards back() below.
    if (static_cast<int64_t>(page.size()) < o.Limit || out.empty()) return out;
    o.Marker = out.back().Name;
  }
}

// Fetches a single page; ObjectsAll builds on it to follow the markers.
Result<std::vector<ObjectRecord>> Connection::Objects(const Context& ctx, const std::string& container,
                                                      const ListOpts& opts) const {
  VORERERO_TRY(std::string body, listing(ctx, container, opts));
  VORERERO_TRY(json page, parseListing(body));
  std::vector<ObjectRecord> out;
  out.reserve(page.size());
  for (const auto& e : page) out.push_back(objectRecordOf(e));
  return out;
}

Result<std::vector<ObjectRecord>> Connection::ObjectsAll(const Context& ctx, const std::string& container,
                                                         const ListOpts& opts) const {
  std::vector<ObjectRecord> out;
  ListOpts o = opts;
  const int64_t want = opts.Limit;
  for (;;) {
    // The last request asks just for what is missing. Were kListingPage 10, a want of 25 would
    // lead to requests for 10, 10 and 5. A want of 0 or less means no bound.
    o.Limit = want > 0 ? std::min(kListingPage, want - static_cast<int64_t>(out.size())) : kListingPage;
    VORERERO_TRY(std::vector<ObjectRecord> page, Objects(ctx, container, o));
    const auto n = static_cast<int64_t>(page.size());
    for (auto& r : page) out.push_back(std::move(r));
    // Stops on a short page, which is the service's last, or once the wanted number is reached.
    // The test for n == 0 also keeps back() off an empty vector.
    if (n < o.Limit || n == 0 || (want > 0 && static_cast<int64_t>(out.size()) >= want)) return out;
    o.Marker = out.back().Name;
  }
}

Result<std::vector<std::string>> Connection::ObjectNames(const Context& ctx, const std::string& container,
                                                         const ListOpts& opts) const {
  VORERERO_TRY(std::vector<ObjectRecord> objs, Objects(ctx, container, opts));
  std::vector<std::string> names;
  names.reserve(objs.size());
  for (auto& o : objs) names.push_back(std::move(o.Name));
  return names;
}

Result<std::vector<std::string>> Connection::ObjectNamesAll(const Context& ctx, const std::string& container,
                                                            const ListOpts& opts) const {
  VORERERO_TRY(std::vector<ObjectRecord> objs, ObjectsAll(ctx, container, opts));
  std::vector<std::string> names;
  names.reserve(objs.size());
  for (auto& o : objs) names.push_back(std::move(o.Name));
  return names;
}

Result<std::pair<ObjectRecord, Headers>> Connection::Object(const Context& ctx, const std::string& container,
                                                            const std::string& object) const {
  VORERERO_TRY(http::Response resp, call(ctx, {.method = "HEAD", .container = container, .object = object}));
  (void)resp.Body->Close();
  Headers h = headersOf(resp.Headers);
  ObjectRecord r;
  r.Name = object;
  r.ContentType = h["Content-Type"];
  r.Bytes = std::strtoll(h["Content-Length"].c_str(), nullptr, 10);
  r.Hash = unquote(h["Etag"]);
  // HTTP dates have whole seconds, so this time can be earlier than the one a listing gives for
  // the same object by a fraction of a second.
  if (auto t = http::ParseHTTPDate(h["Last-Modified"])) r.LastModified = *t;
  // The Etag of a large object is not the MD5 of its content, so no hash is reported. contains is
  // used because operator[] would add the name to the headers returned.
  if (h.contains("X-Object-Manifest") || h.contains("X-Static-Large-Object")) r.Hash.clear();
  return std::make_pair(std::move(r), std::move(h));
}

Result<Headers> Connection::ObjectCopy(const Context& ctx, const std::string& srcContainer,
                                       const std::string& srcObject, const std::string& dstContainer,
                                       const std::string& dstObject, const Headers& h) const {
  request r{.method = "PUT", .container = dstContainer, .object = dstObject, .headers = h};
  // The source is named by an escaped path within the same account. The request has no body, so
  // call can repeat it after renewing the token.
  r.headers["X-Copy-From"] = http::Escape("/" + srcContainer + "/" + srcObject, keepPathByte);
  VORERERO_TRY(http::Response resp, call(ctx, r));
  (void)resp.Body->Close();
  return headersOf(resp.Headers);
}

Error Connection::ObjectDelete(const Context& ctx, const std::string& container, const std::string& object,
                               const Headers& h) const {
  VORERERO_TRY(http::Response resp,
               call(ctx, {.method = "DELETE", .container = container, .object = object, .headers = h}));
  return resp.Body->Close();
}

Error Connection::StaticLargeObjectDelete(const Context& ctx, const std::string& container,
                                          const std::string& object) const {
  request r{.method = "DELETE", .container = container, .object = object};
  // Asks Swift to delete the segments the manifest lists along with the manifest; without it the
  // segments would stay behind.
  r.query.emplace_back("multipart-manifest", "delete");
  VORERERO_TRY(http::Response resp, call(ctx, r));
  return resp.Body->Close();
}

Error Connection::DynamicLargeObjectDelete(const Context& ctx, const std::string& container,
                                           const std::string& object) const {
  // The manifest header names the segments by container and prefix: "segs/obj/17/" splits at the
  // first slash into container "segs" and prefix "obj/17/".
  VORERERO_TRY(auto head, Object(ctx, container, object));
  const std::string manifest = head.second["X-Object-Manifest"];
  const auto slash = manifest.find('/');
  if (slash == std::string::npos) {
    return errors::Errorf("swift: large object manifest \"{}\" names no container", manifest);
  }
  const std::string segContainer = manifest.substr(0, slash);
  VORERERO_TRY(std::vector<std::string> names,
               ObjectNamesAll(ctx, segContainer, {.Limit = 0, .Marker = {}, .Prefix = manifest.substr(slash + 1)}));
  for (const auto& name : names) {
    // Segments go before the manifest. If one fails, the manifest is still there and the call can
    // be repeated; segments already gone then count as deleted.
    if (Error err = ObjectDelete(ctx, segContainer, name); err && !errors::Is(err, ErrObjectNotFound)) return err;
  }
  return ObjectDelete(ctx, container, object);
}

// The reply's body is still open, and the caller has to read and close it. The hash check takes
// effect only when the body is read to its end.
Result<http::Response> Connection::ObjectOpen(const Context& ctx, const std::string& container,
                                              const std::string& object, bool checkHash, const Headers& h) const {
  VORERERO_TRY(http::Response resp,
               call(ctx, {.method = "GET", .container = container, .object = object, .headers = h}));
  // The Etag is the MD5 of the whole object, so a ranged read can't be checked against it. The
  // length of 32 is that of a 16-byte MD5 in hexadecimal; any other Etag is left unchecked.
  const bool whole = resp.StatusCode == 200 && !h.contains("Range");
  const bool large = !http::HeaderGet(resp.Headers, "X-Object-Manifest").empty() ||
                     !http::HeaderGet(resp.Headers, "X-Static-Large-Object").empty();
  const std::string etag = unquote(http::HeaderGet(resp.Headers, "Etag"));
  if (checkHash && whole && !large && etag.size() == 32) {
    resp.Body = std::make_unique<hashCheckingBody>(std::move(resp.Body), etag);
  }
  return resp;
}

Result<Headers> Connection::ObjectGet(const Context& ctx, const std::string& container, const std::string& object,
                                      io::Writer& w, bool checkHash, const Headers& h) const {
  VORERERO_TRY(http::Response resp, ObjectOpen(ctx, container, object, checkHash, h));
  // With checkHash, corruption is found after the bytes have gone to w, so on an error the caller
  // has to discard what w received.
  auto copied = io::Copy(w, *resp.Body);
  (void)resp.Body->Close();
  if (!copied) return Unexpected(copied.error());
  return headersOf(resp.Headers);
}

Result<std::string> Connection::ObjectGetString(const Context& ctx, const std::string& container,
                                                const std::string& object) const {
  // Reads into memory, at most kMaxListingReply bytes, and without the hash check.
  VORERERO_TRY(http::Response resp, ObjectOpen(ctx, container, object, false, {}));
  io::LimitReader limited(*resp.Body, kMaxListingReply);
  auto body = io::ReadAll(limited);
  (void)resp.Body->Close();
  return body;
}

// Checks the upload in one of two ways. A hash known beforehand goes along as Etag, for Swift to
// compare; without one, the bytes are hashed as they are sent and compared with the Etag of the
// reply. A negative length means the size is unknown, and null contents store an empty object.
Result<Headers> Connection::ObjectPut(const Context& ctx, const std::string& container, const std::string& object,
                                      io::Reader* contents, int64_t length, bool checkHash, const std::string& hash,
                                      const std::string& contentType, const Headers& h) const {
  request r{.method = "PUT", .container = container, .object = object, .headers = h};
  // A Content-Type among the headers wins over the contentType argument, and that over a guess
  // from the object's name.
  if (!r.headers.contains("Content-Type")) {
    r.headers["Content-Type"] = contentType.empty() ? contentTypeOf(object) : contentType;
  }
  if (checkHash && !hash.empty()) r.headers["Etag"] = hash;
  // Declared outside the block because send merely borrows the reader, and its digest is needed
  // after the reply.
  std::optional<hashingReader> hashing;
  if (contents != nullptr) {
    if (checkHash && hash.empty()) contents = &hashing.emplace(*contents);
    r.body = contents;
    r.length = length == 0 ? -1 : length;
    if (length == 0) {
      r.body = nullptr;  // an empty body is sent as Content-Length 0
    }
  }
  VORERERO_TRY(http::Response resp, call(ctx, r));
  (void)resp.Body->Close();
  Headers out = headersOf(resp.Headers);
  // For an empty body nothing was read, so Hex is the MD5 of no bytes, which is also the Etag of
  // an empty object. The comparison follows the upload, so the object may already be stored when
  // ErrObjectCorrupted is returned.
  if (hashing && unquote(out["Etag"]) != hashing->Hex()) return Unexpected(ErrObjectCorrupted);
  return out;
}

}  // namespace vorerero::cmd::swift
