// What the operations of the client share (package-internal): the digest
// of no data, times in the forms of S3 headers and listings, a guard that
// closes a reply, a reader that holds a body to its declared length, and
// small XML readers.
#pragma once

#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "pkg/base/io.h"
#include "s3client/error_response.h"
#include "s3client/object_info.h"
#include "s3client/pkg/http/request.h"
#include "s3client/xml_decoder.h"

namespace s3client {

struct requestMetadata;

// The request on one object, once both names pass their checks.
vorerero::Result<requestMetadata> objectRequest(const std::string& bucket, const std::string& object);

// Lower-case hex SHA-256 of no data.
const std::string& emptySHA256Hex();

// RFC 3339 in UTC with whole seconds ("2006-01-02T15:04:05Z").
std::string formatRFC3339(Time t);
// The ISO 8601 times of listings ("2006-01-02T15:04:05.000Z", with or
// without fraction, "Z" or a numeric offset).
vorerero::Result<Time> parseISO8601(std::string_view text);

// Closes the reply (closeResponse) when the scope ends.
class replyGuard {
 public:
  explicit replyGuard(http::Response* resp) : resp_(resp) {}
  ~replyGuard();
  replyGuard(const replyGuard&) = delete;
  replyGuard& operator=(const replyGuard&) = delete;

 private:
  http::Response* resp_;
};

// Reads exactly size bytes of src: stops there, and fails with
// io::ErrUnexpectedEOF when src ends sooner (remembered in Short()), so that
// a short body fails its upload instead of storing a truncated object.
// A negative size passes src through to its end.
class sizedReader final : public vorerero::io::Reader {
 public:
  sizedReader(vorerero::io::Reader& src, int64_t size) : src_(src), left_(size), size_(size) {}
  vorerero::Result<size_t> Read(std::span<char> buf) override;
  bool Short() const { return short_; }
  int64_t Count() const { return read_; }
  // The reply of the request that sent this body, or errUnexpectedEOF
  // (the reply closed) when the body was short.
  vorerero::Result<http::Response> Checked(vorerero::Result<http::Response> sent, const std::string& bucket,
                                           const std::string& object) const;

 private:
  vorerero::io::Reader& src_;
  int64_t left_;
  int64_t size_;
  int64_t read_ = 0;
  bool short_ = false;
};

// An XML child's text read as a time; an absent child gives the zero time.
// (childInt and childBool are in xml_decoder.h.)
vorerero::Result<Time> childTime(const pugi::xml_node& node, const char* name);
// The error document that a 200 reply may carry instead of its result
// (StatusCode 0, the fields the document gives), or nullopt when the root
// element is not Error.
std::optional<ErrorResponse> errorDocument(const pugi::xml_document& doc);
// Text escaped as XML character data.
std::string xmlEscape(std::string_view text);

}  // namespace s3client
