/*
 * Maps a numeric HTTP status to its reason phrase through a single switch over literals; it keeps
 * no state, so concurrent calls cannot affect each other.
 */
#include "s3client/pkg/http/request.h"

namespace s3client::http {

// Only exact codes match, with no fallback to the code's class: 404 gives "Not Found", but 299
// does not become "OK".
std::string StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    // This phrase and the one for 416 use the RFC 2616 wording; later HTTP RFCs renamed both, so a
    // peer's text may differ for the same code.
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // Unlisted codes end here, including the 0 that a new Response starts with; the empty string
    // is the only sign that no phrase is known.
    default:
      return "";
  }
}

}  // namespace s3client::http
