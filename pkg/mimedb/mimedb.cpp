#include "pkg/mimedb/mimedb.h"

#include <algorithm>
#include <unordered_map>

namespace vorerero::mimedb {

namespace {

const std::unordered_map<std::string_view, std::string_view>& mimeTypeTable() {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"txt", "text/plain"}, {"conf", "text/plain"}, {"ini", "text/plain"}, {"log", "text/plain"},
      {"html", "text/html"}, {"htm", "text/html"}, {"css", "text/css"}, {"csv", "text/csv"},
      {"md", "text/markdown"}, {"markdown", "text/markdown"}, {"xml", "text/xml"},
      {"xsd", "application/xml"}, {"xsl", "application/xml"}, {"yaml", "text/yaml"}, {"yml", "text/yaml"},
      {"json", "application/json"}, {"map", "application/json"}, {"js", "application/javascript"},
      {"mjs", "application/javascript"}, {"jsx", "text/jsx"}, {"ts", "video/mp2t"}, {"c", "text/x-c"},
      {"cpp", "text/x-c"}, {"h", "text/x-c"}, {"java", "text/x-java-source"}, {"sh", "application/x-sh"},
      {"php", "application/x-httpd-php"}, {"sql", "application/x-sql"}, {"pdf", "application/pdf"},
      {"rtf", "text/rtf"}, {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", "application/vnd.oasis.opendocument.text"}, {"epub", "application/epub+zip"},
      {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"jpe", "image/jpeg"},
      {"gif", "image/gif"}, {"bmp", "image/x-ms-bmp"}, {"ico", "image/x-icon"}, {"svg", "image/svg+xml"},
      {"tif", "image/tiff"}, {"tiff", "image/tiff"}, {"webp", "image/webp"}, {"heic", "image/heic"},
      {"psd", "image/vnd.adobe.photoshop"}, {"mp3", "audio/mpeg"}, {"wav", "audio/x-wav"},
      {"aac", "audio/x-aac"}, {"m4a", "audio/x-m4a"}, {"flac", "audio/x-flac"}, {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"}, {"mid", "audio/midi"}, {"midi", "audio/midi"}, {"mp4", "video/mp4"},
      {"mov", "video/quicktime"}, {"avi", "video/x-msvideo"}, {"mkv", "video/x-matroska"},
      {"webm", "video/webm"}, {"mpg", "video/mpeg"}, {"mpeg", "video/mpeg"}, {"3gp", "video/3gpp"},
      {"3gpp", "video/3gpp"}, {"zip", "application/zip"}, {"gz", "application/gzip"},
      {"tar", "application/x-tar"}, {"7z", "application/x-7z-compressed"},
      {"rar", "application/x-rar-compressed"}, {"bz2", "application/x-bzip2"}, {"xz", "application/x-xz"},
      {"exe", "application/x-msdownload"}, {"dll", "application/x-msdownload"},
      {"msi", "application/x-msdownload"}, {"bat", "application/x-msdownload"},
      {"bin", "application/octet-stream"}, {"iso", "application/x-iso9660-image"},
      {"jar", "application/java-archive"}, {"apk", "application/vnd.android.package-archive"},
      {"deb", "application/x-debian-package"}, {"wasm", "application/wasm"}, {"woff", "font/woff"},
      {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"}, {"eml", "message/rfc822"},
      {"ics", "text/calendar"}, {"pem", "application/x-x509-ca-cert"}, {"crt", "application/x-x509-ca-cert"},
      {"der", "application/x-x509-ca-cert"}, {"cer", "application/pkix-cert"},
      {"p12", "application/x-pkcs12"}, {"pfx", "application/x-pkcs12"}, {"123", "application/vnd.lotus-1-2-3"},
      {"webmanifest", "application/manifest+json"},
  };
  return table;
}

constexpr std::string_view kDefaultType = "application/octet-stream";

}  // namespace

std::string TypeByExtension(std::string_view extension) {
  if (extension.empty()) return std::string(kDefaultType);
  if (extension.front() == '.') extension.remove_prefix(1);
  std::string key(extension);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  auto it = mimeTypeTable().find(key);
  return std::string(it == mimeTypeTable().end() ? kDefaultType : it->second);
}

}  // namespace vorerero::mimedb
