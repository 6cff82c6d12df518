// Sending requests: the one place where requests leave the process.
#include <fmt/format.h>

#include <regex>
#include <set>

#include "s3client/client.h"
#include "s3client/xml_decoder.h"

namespace s3client {

namespace {

using vorerero::Unexpected;
namespace errors = vorerero::errors;
namespace io = vorerero::io;

constexpr std::string_view kRedacted = "**REDACTED**";

// One byte read ahead of the rest of a body.
class prefixedReader final : public io::Reader {
 public:
  // The byte comes back as a read of its own, even into a large buffer, so a caller must keep
  // reading until it gets 0. An empty buffer returns first, because otherwise buf[0] would be out
  // of range and the byte would be lost.
  prefixedReader(char first, std::shared_ptr<io::Reader> rest) : first_(first), rest_(std::move(rest)) {}
  vorerero::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (!sent_) {
      sent_ = true;
      buf[0] = first_;
      return size_t{1};
    }
    return rest_->Read(buf);
  }

 private:
  char first_;
  bool sent_ = false;
  std::shared_ptr<io::Reader> rest_;
};

// A reply body whose first bytes were read ahead: they come first, then
// the rest of the original stream.
class peekedBody final : public io::ReadCloser {
 public:
  peekedBody(std::string head, std::unique_ptr<io::ReadCloser> rest) : head_(std::move(head)), rest_(std::move(rest)) {}
  // A read never spans the two sources: with 10 bytes of head left and a 100-byte buffer it
  // returns 10, and only the next call reaches rest_. Read errors can therefore come only after
  // the whole head was delivered.
  vorerero::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ < head_.size()) {
      size_t n = std::min(buf.size(), head_.size() - pos_);
      std::copy_n(head_.data() + pos_, n, buf.data());
      pos_ += n;
      return n;
    }
    return rest_->Read(buf);
  }
  Error Close() override { return rest_->Close(); }

 private:
  std::string head_;
  size_t pos_ = 0;
  std::unique_ptr<io::ReadCloser> rest_;
};

// Header values that are secrets of the caller.
bool secretHeader(const std::string& name) {
  std::string c = http::CanonicalHeaderKey(name);
  return c == "X-Amz-Security-Token" || c == "X-Amz-Server-Side-Encryption-Customer-Key" ||
         c == "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key";
}

// The request target with presigned signatures, tokens and keys hidden.
std::string redactedTarget(const http::URL& url) {
  std::string path = url.EscapedPath();
  if (path.empty()) path = "/";
  if (url.RawQuery.empty()) return path;
  return path + "?" + redactQuery(url.RawQuery);
}

}  // namespace

// Parameters keep their order and only the values of the listed names are replaced: "a=1&sig=x"
// becomes "a=1&sig=**REDACTED**". An empty query gives an empty string.
std::string redactQuery(std::string_view rawQuery) {
  // Presigned signatures and credentials (S3 V2 and V4, Google), security
  // tokens, and the signature of an Azure shared-access URL.
  static const std::set<std::string, std::less<>> secret = {"X-Amz-Signature",
                                                            "X-Amz-Security-Token",
                                                            "X-Amz-Credential",
                                                            "Signature",
                                                            "AWSAccessKeyId",
                                                            "GoogleAccessId",
                                                            "sig"};
  std::string out;
  size_t start = 0;
  while (start <= rawQuery.size()) {
    size_t amp = rawQuery.find('&', start);
    std::string_view pair =
        rawQuery.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Without another '&', start moves past the size and ends the loop. The loop condition is <=
    // so that a trailing '&' still yields its last, empty pair and is kept in the output.
    start = amp == std::string_view::npos ? rawQuery.size() + 1 : amp + 1;
    // Without a '=', find gives npos and the whole pair counts as the name.
    std::string_view name = pair.substr(0, pair.find('='));
    if (!out.empty()) out.push_back('&');
    if (secret.contains(name)) {
      out.append(name).append("=").append(kRedacted);
    } else {
      out.append(pair);
    }
  }
  return out;
}

// Works on a copy, so the URL that is sent keeps its real query.
std::string redactedURL(const http::URL& url) {
  http::URL shown = url;
  shown.RawQuery = redactQuery(url.RawQuery);
  return shown.String();
}

std::string redactSignature(std::string_view authorization) {
  if (!authorization.starts_with("AWS4-HMAC-SHA256")) return "AWS **REDACTED**:**REDACTED**";
  // Static, so each pattern is compiled once, on the first V4 value.
  static const std::regex credential("Credential=([A-Z0-9]+)/");
  static const std::regex signature("Signature=([[0-9a-f]+)");
  std::string out = std::regex_replace(std::string(authorization), credential, "Credential=**REDACTED**/");
  return std::regex_replace(out, signature, "Signature=**REDACTED**");
}

// Accepts null and a response without a body. The limit is checked between reads, so the last one
// may go past kMaxErrorBody by less than one buffer.
void closeResponse(http::Response* resp) {
  if (resp == nullptr || !resp->Body) return;
  // Draining lets a finished exchange keep its connection; a long rest is
  // not worth reading, and closing early drops that connection instead.
  char buf[16384];
  size_t total = 0;
  while (total < kMaxErrorBody) {
    auto n = resp->Body->Read(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  (void)resp->Body->Close();  // nothing useful to do with a close failure here
}

// A ContentLength of 0 with a body set may mean either no data or a length not known, and reading
// one byte tells them apart. That byte is then gone from the stream, so it has to be put back in
// front.
void removeEmptyRequestBody(http::Request& req) {
  if ((req.Method != "PUT" && req.Method != "POST") || !req.Body || req.ContentLength != 0) return;
  char first;
  auto n = req.Body->Read(std::span<char>(&first, 1));
  if (!n) return;  // the transport meets the failure again when it reads
  if (*n == 0) {
    req.Body = nullptr;
    return;
  }
  // Data after all: sent with an unknown length.
  req.Body = std::make_shared<prefixedReader>(first, req.Body);
}

// Splits at the first slash after the leading one, so later slashes stay in the object name:
// "/b/x/y.txt" gives "b" and "x/y.txt". With no such slash the object is empty.
std::pair<std::string, std::string> urlPath2BucketObjectName(const http::URL* url) {
  if (url == nullptr) return {"", ""};
  std::string path = url->Path;
  if (path.starts_with("/")) path = path.substr(1);
  size_t slash = path.find('/');
  if (slash == std::string::npos) return {path, ""};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Returns up to limit bytes and leaves resp.Body readable from its start, so peeks can follow one
// another: tracing and error parsing may both look at the same reply. If a read fails, the error
// is returned and the bytes already taken are not put back.
Result<std::string> peekBody(http::Response& resp, size_t limit) {
  std::string head;
  char buf[16384];
  while (head.size() < limit) {
    // Asking for no more than what is left keeps head within limit: for 20000 the requests are at
    // most 16384 and then 3616 bytes.
    VORERERO_TRY(auto n, resp.Body->Read(std::span<char>(buf, std::min(sizeof buf, limit - head.size()))));
    if (n == 0) break;
    head.append(buf, n);
  }
  // head is copied here, not moved, because it is also the return value.
  resp.Body = std::make_unique<peekedBody>(head, std::move(resp.Body));
  return head;
}

// The conversion gets a separate response holding just the peeked bytes, so whatever it reads
// leaves the caller's body untouched.
Result<ErrorResponse> parseErrorResponse(http::Response& resp, const std::string& bucket, const std::string& object) {
  VORERERO_TRY(auto head, peekBody(resp, kMaxErrorBody));
  http::Response copy;
  copy.StatusCode = resp.StatusCode;
  copy.Status = resp.Status;
  copy.Headers = resp.Headers;
  copy.Body = std::make_unique<http::BytesBody>(std::move(head));
  return httpRespToErrorResponse(&copy, bucket, object);
}

// The body is shown only for statuses other than 200, 204 and 206; for those three it is left
// unread, since it may be a large object. A failed peek or write is returned to the caller.
Error Client::dumpHTTP(const http::Request& req, http::Response& resp) {
  std::string out = "---------START-HTTP---------\n";
  out += fmt::format("{} {} HTTP/1.1\r\n", req.Method.empty() ? "GET" : req.Method, redactedTarget(req.Url));
  out += fmt::format("Host: {}\r\n", req.HostAddr());
  for (const auto& [name, values] : req.Headers) {
    for (const auto& v : values) {
      std::string shown = v;
      if (http::CanonicalHeaderKey(name) == "Authorization") {
        shown = redactSignature(v);
      } else if (secretHeader(name)) {
        shown = kRedacted;
      }
      out += fmt::format("{}: {}\r\n", name, shown);
    }
  }
  out += "\r\n";
  std::string dump = fmt::format("HTTP/1.1 {}\r\n", resp.Status);
  for (const auto& [name, values] : resp.Headers) {
    for (const auto& v : values)
      dump += fmt::format("{}: {}\r\n", name, secretHeader(name) ? std::string(kRedacted) : v);
  }
  dump += "\r\n";
  if (resp.StatusCode != 200 && resp.StatusCode != 204 && resp.StatusCode != 206) {
    VORERERO_TRY(auto head, peekBody(resp, kMaxErrorBody));
    dump += head;
  }
  // Drops one line end, as the closing marker brings its own newline.
  if (dump.ends_with("\r\n")) dump.resize(dump.size() - 2);
  out += dump + "\n---------END-HTTP---------\n";
  return traceOutput_->Write(out);
}

// A reply with an error status still counts as success here: it is returned with its body
// readable, and errorCallback_ is not called for it. Callers must check StatusCode themselves.
Result<http::Response> Client::do_(http::Request& req) {
  auto fail = [&](const Error& err) -> Result<http::Response> {
    if (errorCallback_) errorCallback_(err);
    return Unexpected(err);
  };
  // Runs before requestCallback_, so the callback sees the request with the body that will be
  // sent.
  removeEmptyRequestBody(req);
  const auto start = std::chrono::system_clock::now();
  if (requestCallback_) requestCallback_(req);

  auto resp = httpClient_->Do(req);
  if (!resp) {
    Error failure = resp.error();
    // Looked up in resp's error and not in failure, which is reassigned below while ue is still
    // being read.
    const URLError* ue = errors::As<URLError>(resp.error());
    if (ue && ue->Err.Message().find("EOF") != std::string::npos) {
      failure = URLError{.Op = ue->Op,
                         .URL = ue->URL,
                         .Err = errors::Errorf("Connection closed by foreign host {}. Retry again.", ue->URL)};
    }
    // The exchange ended without a reply: its end is logged all the same.
    if (responseCallback_) responseCallback_(req, http::Response{}, start, failure);
    return fail(failure);
  }
  SetRawResponseHeaders(resp->Headers);
  // With traceErrorsOnly_ just status 200 is skipped, so 204 and 206 are still traced. A trace
  // that cannot be written fails the whole call.
  if (isTraceEnabled_ && !(traceErrorsOnly_ && resp->StatusCode == 200)) {
    if (Error err = dumpHTTP(req, *resp)) return fail(err);
  }
  if (responseCallback_) {
    // Stays empty for 200, 204 and 206, which tells the callback that there was no error.
    Error parsed;
    if (resp->StatusCode != 200 && resp->StatusCode != 204 && resp->StatusCode != 206) {
      auto [bucket, object] = urlPath2BucketObjectName(&req.Url);
      auto er = parseErrorResponse(*resp, bucket, object);
      if (!er) return fail(er.error());
      parsed = *er;
    }
    responseCallback_(req, *resp, start, parsed);
  }
  return resp;
}

}  // namespace s3client
