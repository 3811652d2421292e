#pragma once

// A response writer that keeps what a handler wrote, for handler and guard tests.

#include <string>
#include <string_view>

#include "http/response_writer.h"

namespace httptest {

class RecordingWriter final : public http::ResponseWriter {
 public:
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Result<void> write(std::string_view data) override {
    writeHeader(200);
    body_ += data;
    return {};
  }
  void abort() override {
    writeHeader(200);
    aborted_ = true;
  }

  [[nodiscard]] int status() const { return status_; }
  [[nodiscard]] const std::string& body() const { return body_; }
  [[nodiscard]] bool aborted() const { return aborted_; }

 private:
  int status_ = 0;
  std::string body_;
  bool aborted_ = false;
};

// A request with the given method, path, raw query and header fields.
inline http::Request request(std::string path, std::string rawQuery = "",
                             std::vector<std::pair<std::string, std::string>> fields = {},
                             std::string method = "GET") {
  http::Request r;
  r.Method = std::move(method);
  r.Path = path;
  r.RawPath = std::move(path);
  r.RawQuery = std::move(rawQuery);
  r.Fields = std::move(fields);
  r.Client = "192.0.2.7";
  return r;
}

}  // namespace httptest
