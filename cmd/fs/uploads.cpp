/*
 * Keeps the list of unfinished uploads in memory and converts it to and from a JSON lock file.
 * Changes touch only the vector, so a caller reads the file, adds or removes an ID, then writes
 * the list back, or drops the file once the list is empty. Times cross the file as RFC 3339 text
 * through the two conversion functions here. Writing builds the JSON by hand, while reading goes
 * through a parser and tolerates absent fields.
 */
#include "cmd/fs/uploads.h"

#include <algorithm>
#include <ctime>

#include "cmd/fs/fs_meta.h"
#include "cmd/fs/json_record.h"

namespace vorerero::cmd::fs {

uploadsV1 newUploadsV1() { return uploadsV1{"1.0.0", "fs", {}}; }

// The ID is not compared with those already listed, so adding one twice stores two entries. The
// stable sort keeps equal times in order of arrival; adding time 5 to a list with times 3 and 7
// gives 3, 5, 7.
void uploadsV1::AddUploadID(const std::string& uploadID, Time initiated) {
  Uploads.push_back(uploadInfo{uploadID, false, initiated});
  std::stable_sort(Uploads.begin(), Uploads.end(),
                   [](const uploadInfo& a, const uploadInfo& b) { return a.Initiated < b.Initiated; });
}

void uploadsV1::RemoveUploadID(const std::string& uploadID) {
  auto it = std::find_if(Uploads.begin(), Uploads.end(), [&](const uploadInfo& u) { return u.UploadID == uploadID; });
  if (it != Uploads.end()) Uploads.erase(it);
}

std::string formatRFC3339Nano(Time t) {
  using namespace std::chrono;
  // Rounds down rather than towards zero, so the remainder is never negative even before 1970:
  // -0.25 s becomes second -1 plus 750000000 ns.
  const auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos > 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000", then "005". The
    // trimming loop must stop because a positive count holds a non-zero digit.
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

Result<Time> parseRFC3339(std::string_view text) {
  using namespace std::chrono;
  std::string s(text);
  std::tm tm{};
  const char* p = ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  const Error bad = errors::Errorf("parsing time {:?}: not RFC 3339", s);
  if (p == nullptr) return Unexpected(bad);
  int64_t nanos = 0;
  if (*p == '.') {
    ++p;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      // Digits after the ninth are consumed but dropped, which truncates to nanoseconds and keeps
      // the number from overflowing.
      if (digits < 9) nanos = nanos * 10 + (*p - '0');
      ++digits;
      ++p;
    }
    if (digits == 0) return Unexpected(bad);
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 with one digit, and eight
    // multiplications make it 500000000.
    for (int d = digits; d < 9; ++d) nanos *= 10;
  }
  int64_t offset = 0;
  if (*p == 'Z') {
    ++p;
  } else if (*p == '+' || *p == '-') {
    int hh = 0, mm = 0;
    if (std::sscanf(p + 1, "%2d:%2d", &hh, &mm) != 2) return Unexpected(bad);
    offset = (int64_t{hh} * 3600 + int64_t{mm} * 60) * (*p == '-' ? -1 : 1);
    p += 6;
  } else {
    return Unexpected(bad);
  }
  if (*p != '\0') return Unexpected(bad);
  // timegm takes the fields as UTC, so the zone offset is subtracted: 12:00 at +02:00 is 10:00
  // UTC.
  const auto secs = system_clock::from_time_t(::timegm(&tm)) - seconds(offset);
  return time_point_cast<system_clock::duration>(secs + nanoseconds(nanos));
}

Result<int64_t> uploadsV1::WriteTo(lock::File& f) const {
  std::string out = "{\"version\":";
  appendJSONString(out, Version);
  out += ",\"format\":";
  appendJSONString(out, Format);
  out += ",\"uploadIds\":[";
  for (size_t i = 0; i < Uploads.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"uploadId\":";
    appendJSONString(out, Uploads[i].UploadID);
    out += std::string(",\"deleted\":") + (Uploads[i].Deleted ? "true" : "false") + ",\"initiated\":";
    appendJSONString(out, formatRFC3339Nano(Uploads[i].Initiated));
    out += '}';
  }
  out += "]}";
  if (Error err = f.Rewrite(out)) return Unexpected(err);
  return static_cast<int64_t>(out.size());
}

Result<int64_t> uploadsV1::ReadFrom(const lock::File& f) {
  VORERERO_TRY(auto data, readWhole(f));
  if (data.empty()) return Unexpected(errEOF);
  const nlohmann::json j = parseFirstValue(data);
  const Error bad = errors::Errorf("{}: no upload list", f.Name());
  if (!j.is_object()) return Unexpected(bad);
  // Filled apart from the object and moved into it only at the end, so a failed read leaves the
  // current list as it was.
  uploadsV1 read;
  if (auto v = j.find("version"); v != j.end() && v->is_string()) read.Version = v->get<std::string>();
  if (auto v = j.find("format"); v != j.end() && v->is_string()) read.Format = v->get<std::string>();
  // An absent or null list counts as empty, but another non-array value is an error.
  if (auto ids = j.find("uploadIds"); ids != j.end() && !ids->is_null()) {
    if (!ids->is_array()) return Unexpected(bad);
    for (const auto& u : *ids) {
      if (!u.is_object()) return Unexpected(bad);
      uploadInfo info;
      if (auto v = u.find("uploadId"); v != u.end() && v->is_string()) info.UploadID = v->get<std::string>();
      if (auto v = u.find("deleted"); v != u.end() && v->is_boolean()) info.Deleted = v->get<bool>();
      // A missing time keeps the default, whereas a string that does not parse fails the whole
      // read.
      if (auto v = u.find("initiated"); v != u.end() && v->is_string()) {
        VORERERO_TRY(auto t, parseRFC3339(v->get<std::string>()));
        info.Initiated = t;
      }
      read.Uploads.push_back(std::move(info));
    }
  }
  *this = std::move(read);
  return static_cast<int64_t>(data.size());
}

}  // namespace vorerero::cmd::fs
