// Prints S3 replies as the server writes them, one JSON object per line
// ({"op", "status", "headers", "body" in base64, "keys" in hex}), for the
// botocore parsing test beside it.
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/errors/api_error_response.h"
#include "cmd/logger/logger.h"
#include "cmd/response/api_response.h"
#include "pkg/base/encoding.h"
#include "pkg/http/testing/response_recorder.h"

namespace {

using namespace vorerero;
using namespace vorerero::cmd;
using namespace std::chrono;

// A fixed time, 2021-03-04 05:06:07.089, keeps the samples the same from run to run. The
// milliseconds need a leading zero when printed.
const Time kT = sys_days{year{2021} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + milliseconds{89};

// Keys no client should lose: controls, markup, quotes, non-ASCII, invalid
// UTF-8.
const std::vector<std::string> kHostileKeys = {
    "plain/key.txt",
    "a b+c",
    "<&>\"'",
    "tab\there",
    "cr\rlf\n",
    std::string("nul\0x\x01", 6),
    "caf\xc3\xa9/\xf0\x9f\x98\x80",
    "bad\xff\xfe",
    "%2F already",
    "]]>",
};

// Flattens one recorded reply into a line of JSON. The keys are the names a client should get back
// after parsing the body; they stay an empty array for replies where no such check applies.
void emit(const std::string& op, const http::testing::ResponseRecorder& w, const std::vector<std::string>& keys = {}) {
  nlohmann::json headers = nlohmann::json::object();
  // Keeps just the first value of a header that was sent more than once.
  for (const auto& [k, v] : w.SentHeaders) headers[k] = v.empty() ? "" : v.front();
  nlohmann::json keysHex = nlohmann::json::array();
  // dump() throws on strings that are not valid UTF-8, and one sample key holds the bytes ff and
  // fe, so keys travel as hex: "a b+c" becomes 6120622b63.
  for (const std::string& k : keys) keysHex.push_back(encoding::HexEncode(k));
  nlohmann::json line = {{"op", op},
                         {"status", w.Code},
                         {"headers", headers},
                         {"body", encoding::Base64Encode(w.Body)},
                         {"keys", keysHex}};
  // dump() without an indent escapes line breaks inside strings and adds none of its own, and puts
  // ends the line, so one reply is exactly one line.
  std::puts(line.dump().c_str());
}

// Uses a new recorder for each reply, so no status or header carries over from the sample before.
void xml(const std::string& op, const std::string& body, const std::vector<std::string>& keys = {}) {
  http::testing::ResponseRecorder w;
  WriteSuccessResponseXML(w, body);
  emit(op, w, keys);
}

// Keeps the order and the duplicates of names; the versions sample in main needs both entries for
// "k".
std::vector<ObjectInfo> objects(const std::vector<std::string>& names) {
  std::vector<ObjectInfo> out;
  for (const std::string& n : names) {
    ObjectInfo o;
    o.Name = n;
    o.ModTime = kT;
    o.ETag = "d41d8cd98f00b204e9800998ecf8427e";
    o.Size = 42;
    o.StorageClass = "STANDARD";
    out.push_back(o);
  }
  return out;
}

}  // namespace

int main() {
  // The first pass prints ListObjectsV2:url and ListObjects:url, the second the same two without
  // the suffix, so the reader can tell from op whether key names were requested URL-encoded.
  for (std::string encoding : {"url", ""}) {
    xml("ListObjectsV2" + std::string(encoding.empty() ? "" : ":url"),
        encodeResponse(generateListObjectsV2Response("bkt", "", "", "next/token", "", "/", encoding, true, true, 1000,
                                                     objects(kHostileKeys), {"dir/"})),
        kHostileKeys);
    ListObjectsInfo v1;
    v1.Objects = objects(kHostileKeys);
    v1.IsTruncated = true;
    // The marker is the last key listed, "]]>", so characters special to XML also appear outside
    // the object entries.
    v1.NextMarker = kHostileKeys.back();
    xml("ListObjects" + std::string(encoding.empty() ? "" : ":url"),
        encodeResponse(generateListObjectsV1Response("bkt", "", "", "", encoding, 1000, v1)), kHostileKeys);
  }
  xml("ListBuckets", encodeResponse(generateListBucketsResponse({{"alpha", "", kT}, {"beta", "", kT}})));

  ListObjectVersionsInfo versions;
  // Two entries share one key: the first is the latest, the second a delete marker with version
  // "v2".
  versions.Objects = objects({"k", "k"});
  versions.Objects[0].IsLatest = true;
  versions.Objects[1].IsDeleteMarker = true;
  versions.Objects[1].VersionID = "v2";
  xml("ListObjectVersions",
      encodeResponse(GenerateListObjectVersionsResponse("bkt", "", "", "", "", "", 10, versions)));
  xml("CopyObject", encodeResponse(generateCopyObjectResponse("abc", kT)));
  xml("CompleteMultipartUpload",
      encodeResponse(generateCompleteMultpartUploadResponse("bkt", "big", "http://127.0.0.1/bkt/big", "abc-2")));
  ListPartsInfo parts{.Bucket = "bkt",
                      .Object = "big",
                      .UploadID = "u1",
                      .MaxParts = 1000,
                      .Parts = {{1, kT, "e1", 5242880, 0}, {2, kT, "e2", 10, 0}}};
  // Matches the number of the last part listed above, 2.
  parts.NextPartNumberMarker = 2;
  xml("ListParts", encodeResponse(generateListPartsResponse(parts, "")));
  ListMultipartsInfo uploads{.MaxUploads = 1000, .Uploads = {{"big", "u1", kT, ""}}, .Delimiter = "/"};
  xml("ListMultipartUploads", encodeResponse(generateListMultipartUploadsResponse("bkt", uploads, "")));
  // Puts a deleted key, "gone", and a refused one, "kept", into the same request's result.
  xml("DeleteObjects", encodeResponse(generateMultiDeleteResponse(false, {ObjectIdentifier{"gone", ""}},
                                                                  {{"AccessDenied", "Access Denied.", "kept", ""}})));
  xml("GetBucketLocation", encodeResponse(LocationResponse{"eu-west-1"}));

  // Built by hand because xml() takes the success path, while an error reply needs a context, a
  // URL and a request ID header.
  http::testing::ResponseRecorder w;
  // Set before the error is written, since headers go out ahead of the body.
  http::HeaderSet(w.Headers(), "x-amz-request-id", "REQ1");
  // The names here agree with the path /bkt/k passed to writeErrorResponse.
  Context ctx = logger::SetReqInfo(Context::Background(), logger::ReqInfo{.BucketName = "bkt", .ObjectName = "k"});
  writeErrorResponse(ctx, w, getAPIError(ErrNoSuchKey), http::URL{"/bkt/k", ""}, false);
  emit("Error:GetObject", w);
  return 0;
}
