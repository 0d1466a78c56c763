#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillbox::testing {

// A certificate authority made for one test run and a server certificate
// it signed for "localhost" and 127.0.0.1, all as PEM text.
struct TestCertificates {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};
const TestCertificates& test_certificates();

// What the server answers to one request.
struct Reply {
  Reply(unsigned status = 200, std::string body = {}, bool chunked = false,
        std::optional<std::uint64_t> announced_length = std::nullopt, bool hang = false)
      : status(status), body(std::move(body)), chunked(chunked), announced_length(announced_length), hang(hang) {}
  unsigned status;
  std::string body;
  bool chunked;                                   // no Content-Length, chunked body
  std::optional<std::uint64_t> announced_length;  // a Content-Length that differs from the body
  bool hang;                                      // read the request, then answer nothing
};

// An HTTPS server on 127.0.0.1 with a certificate from the test authority.
// The n-th request for a path gets the n-th reply of that path (the last one
// again after the list ends); unknown paths get 404.
class TestHttpsServer {
 public:
  TestHttpsServer();
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  void route(const std::string& path, std::vector<Reply> replies);
  // "https://localhost:<port><path>"
  std::string url(const std::string& path) const;
  std::uint16_t port() const { return port_; }
  // How many requests reached a path, and the user agents seen.
  int hits(const std::string& path) const;
  std::vector<std::string> user_agents() const;

 private:
  struct Impl;
  void serve_one(int fd);
  Impl* impl_;
  std::uint16_t port_ = 0;
};

}  // namespace quillbox::testing
