/*
 * Supplies the small steps that object calls share on the way out and back. Before sending, names
 * are checked and put into a request's metadata, and a sized reader holds an upload body to its
 * declared length; after sending, that reader's Checked replaces the outcome if the body ran
 * short. On the way back, replies are closed by a guard and their XML is turned into times and
 * error records. Failures travel as Result values.
 */
#include "s3client/operation_helpers.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/base/utc_time.h"
#include "s3client/client.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/xml_decoder.h"

namespace s3client {

using vorerero::Error;
using vorerero::Result;
using vorerero::Unexpected;
namespace errors = vorerero::errors;

Result<requestMetadata> objectRequest(const std::string& bucket, const std::string& object) {
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidBucketName(bucket));
  VORERERO_RETURN_IF_ERROR(s3utils::CheckValidObjectName(object));
  requestMetadata m;
  m.BucketName = bucket;
  m.ObjectName = object;
  return m;
}

const std::string& emptySHA256Hex() {
  static const std::string h = vorerero::encoding::HexEncode(vorerero::digest::SHA256(""));
  return h;
}

std::string formatRFC3339(Time t) { return vorerero::RFC3339UTC(t); }

// Reads date and time, then an optional fraction, then a zone: "Z", an offset such as "+05:30", or
// nothing, which counts as UTC.
Result<Time> parseISO8601(std::string_view text) {
  auto bad = [&] { return Unexpected(errors::Errorf("parsing time \"{}\": not an ISO 8601 time", text)); };
  int y, mo, d, h, mi, s;
  int used = 0;
  std::string owned(text);
  // sscanf needs a terminated string, hence the copy. %n stores how many characters were read but
  // does not add to the returned count, so six is a full match.
  if (std::sscanf(owned.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6) return bad();
  std::string_view rest = text.substr(static_cast<size_t>(used));
  int64_t nanos = 0;
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      // Digits after the ninth are skipped, not rounded. For ".25" this leaves 25 after two
      // digits, and the loop below multiplies by ten seven times to give 250000000.
      if (digits < 9) nanos = nanos * 10 + (rest.front() - '0'), ++digits;
      rest.remove_prefix(1);
    }
    while (digits++ < 9) nanos *= 10;
  }
  int offset = 0;
  if (rest == "Z" || rest.empty()) {
  } else if ((rest.front() == '+' || rest.front() == '-') && rest.size() == 6 && rest[3] == ':') {
    int oh = 0, om = 0;
    std::from_chars(rest.data() + 1, rest.data() + 3, oh);
    std::from_chars(rest.data() + 4, rest.data() + 6, om);
    // "+05:30" gives (5 * 60 + 30) * 60 = 19800 seconds, which is subtracted at the end to reach
    // UTC.
    offset = (oh * 60 + om) * 60 * (rest.front() == '-' ? -1 : 1);
  } else {
    return bad();
  }
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() rejects dates such as 30 February. A second of 60 is let through for leap seconds and
  // rolls over into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
  return Time(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(s) - seconds(offset) +
         duration_cast<Time::duration>(nanoseconds(nanos));
}

replyGuard::~replyGuard() { closeResponse(resp_); }

// A negative size_ means the length is unknown, and reads then pass through unlimited.
Result<size_t> sizedReader::Read(std::span<char> buf) {
  if (size_ >= 0) {
    // An empty buffer must return here: its read of 0 bytes would otherwise be taken for a source
    // that ended early.
    if (left_ == 0 || buf.empty()) return size_t{0};
    if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
  }
  auto n = src_.Read(buf);
  if (!n) return n;
  // Bytes are still owed but the source has ended: with a size of 11 and 8 bytes delivered, left_
  // is 3. short_ remembers this for Checked.
  if (*n == 0 && size_ >= 0) {
    short_ = true;
    return Unexpected(vorerero::io::ErrUnexpectedEOF);
  }
  if (size_ >= 0) left_ -= static_cast<int64_t>(*n);
  read_ += static_cast<int64_t>(*n);
  return n;
}

Result<http::Response> sizedReader::Checked(Result<http::Response> sent, const std::string& bucket,
                                            const std::string& object) const {
  if (!short_) return sent;
  // A response may have arrived despite the short body; it is closed here because the caller gets
  // the error instead.
  if (sent) closeResponse(&*sent);
  return Unexpected(errUnexpectedEOF(read_, size_, bucket, object));
}

Result<Time> childTime(const pugi::xml_node& node, const char* name) {
  std::string text = childText(node, name);
  // A missing or empty element is no error and gives the default Time, the clock's epoch.
  if (text.empty()) return Time{};
  return parseISO8601(text);
}

std::optional<ErrorResponse> errorDocument(const pugi::xml_document& doc) {
  pugi::xml_node root = doc.document_element();
  if (localName(root.name()) != "Error") return std::nullopt;
  return ErrorResponse{.Code = childText(root, "Code"),
                       .Message = childText(root, "Message"),
                       .BucketName = childText(root, "BucketName"),
                       .Key = childText(root, "Key"),
                       .RequestID = childText(root, "RequestId"),
                       .HostID = childText(root, "HostId"),
                       .Region = childText(root, "Region")};
}

// Tab, newline and carriage return become character references, so that an XML parser's line-end
// and attribute normalisation does not alter them.
std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      // Bytes of multi-byte UTF-8 characters match none of the ASCII cases and are copied
      // unchanged.
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace s3client
