// A ResponseWriter that keeps the reply for tests.
#pragma once

#include <string>

#include "pkg/http/request.h"

namespace vorerero::http::testing {

class ResponseRecorder final : public ResponseWriter {
 public:
  http::Header& Headers() override { return headers_; }
  void WriteHeader(int statusCode) override {
    if (wroteHeader) return;
    wroteHeader = true;
    Code = statusCode;
    SentHeaders = headers_;
  }
  Error Write(std::span<const char> data) override {
    if (!wroteHeader) WriteHeader(200);
    Body.append(data.data(), data.size());
    return {};
  }
  Error Flush() override {
    ++Flushes;
    return {};
  }

  // What went out: the status, the headers as they were at WriteHeader and
  // the body.
  int Code = 0;
  bool wroteHeader = false;
  http::Header SentHeaders;
  std::string Body;
  int Flushes = 0;

 private:
  http::Header headers_;
};

}  // namespace vorerero::http::testing
