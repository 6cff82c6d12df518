// Times in the console's replies: RFC 3339 in UTC, the fraction of a second
// only when it is not zero; an unset time is the zero time
// "0001-01-01T00:00:00Z".
#pragma once

#include <chrono>
#include <string>

namespace vorerero::cmd::webrpc {

std::string rfc3339(std::chrono::system_clock::time_point t);
// "2006-01-02T15:04:05.000Z": always three millisecond digits.
std::string millisecondTime(std::chrono::system_clock::time_point t);

}  // namespace vorerero::cmd::webrpc
