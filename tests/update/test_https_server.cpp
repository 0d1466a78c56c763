/*
 * Runs a small HTTPS server on the loopback address, with certificates made in memory. The
 * constructor binds a free port and starts an accept thread, which hands each accepted socket to a
 * session thread; that one does the handshake, reads one request and sends the scripted reply.
 * Routes, hit counts, user agents and the stop flag are shared between threads under one mutex.
 * The destructor sets the flag, wakes the waiting threads and joins the accept thread before the
 * sessions, because it is the one that adds to their list.
 */
#include "update/test_https_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>

namespace quillbox::testing {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// The caller owns the returned key and releases it with EVP_PKEY_free.
EVP_PKEY* make_key() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // data points into the buffer of the BIO, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and can be loaded without a password.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) std::abort();
  // X509_add_ext stores a copy, at the end for -1, so the extension made here is still ours to
  // free.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// Without an issuer the result is a self-signed authority; with one it is a server certificate
// signed by issuer_key. The caller frees it.
X509* make_cert(EVP_PKEY* key, const char* name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from one hour before now until one day after.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
  X509* signer = issuer ? issuer : cert;
  if (issuer) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    // These are the names a client compares with the host it asked for.
    add_extension(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

TestCertificates make_certificates() {
  EVP_PKEY* ca_key = make_key();
  X509* ca = make_cert(ca_key, "Quillbox Test CA", 1, nullptr, nullptr);
  EVP_PKEY* server_key = make_key();
  X509* server = make_cert(server_key, "localhost", 2, ca, ca_key);
  TestCertificates out{pem_of(ca), pem_of(server), pem_of(server_key)};
  X509_free(server);
  EVP_PKEY_free(server_key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return out;
}

std::string render(const Reply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\nConnection: close\r\n";
  if (reply.chunked) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    std::string body;
    // A body of 25,000 bytes becomes pieces of 10,000, 10,000 and 5,000, with the hexadecimal
    // sizes 2710, 2710 and 1388. An empty body yields just the closing zero chunk.
    for (std::size_t at = 0; at < reply.body.size(); at += 10'000) {
      const auto piece = reply.body.substr(at, 10'000);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      body += size + piece + "\r\n";
    }
    return head + body + "0\r\n\r\n";
  }
  // An announced length replaces the real one, which lets a test promise more or fewer bytes than
  // it sends.
  head += "Content-Length: " + std::to_string(reply.announced_length.value_or(reply.body.size())) + "\r\n\r\n";
  return head + reply.body;
}

}  // namespace

const TestCertificates& test_certificates() {
  // Made on first use and kept for the process, so servers created later present a certificate
  // from the same authority.
  static const TestCertificates certificates = make_certificates();
  return certificates;
}

struct TestHttpsServer::Impl {
  net::io_context io;
  tcp::acceptor acceptor{io};
  ssl::context tls{ssl::context::tls_server};
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex;
  std::condition_variable stopped;
  bool stopping = false;
  std::map<std::string, std::vector<Reply>> routes;
  std::map<std::string, int> hits;
  std::vector<std::string> user_agents;
  std::thread acceptor_thread;
  std::vector<std::thread> sessions;
};

TestHttpsServer::TestHttpsServer() : impl_(new Impl) {
  const auto& certificates = test_certificates();
  impl_->tls.use_certificate_chain(net::buffer(certificates.server_cert_pem));
  impl_->tls.use_private_key(net::buffer(certificates.server_key_pem), ssl::context::pem);
  // Port 0 lets the system choose a free port; it is read back below, before the accept thread
  // starts.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->acceptor_thread = std::thread([this] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(impl_->io);
      impl_->acceptor.accept(socket, ec);
      // Locked after accept returns, so a blocked accept does not keep sessions and readers out.
      // The stop flag is tested before the error, so the wake-up connection ends the loop either
      // way.
      std::lock_guard lock(impl_->mutex);
      if (impl_->stopping) return;
      if (ec) continue;
      // release detaches the descriptor from the shared io_context; serve_one attaches it to one
      // of its own.
      impl_->sessions.emplace_back([this, fd = socket.release()] { serve_one(fd); });
    }
  });
}

TestHttpsServer::~TestHttpsServer() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex, so a hanging session cannot miss the change between testing the flag
    // and going to sleep.
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  // Wakes the blocking accept.
  {
    net::io_context io;
    tcp::socket poke(io);
    boost::system::error_code ignored;
    poke.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ignored);
  }
  impl_->acceptor_thread.join();
  for (auto& session : impl_->sessions) session.join();
  delete impl_;
}

void TestHttpsServer::serve_one(int fd) {
  net::io_context io;
  ssl::stream<tcp::socket> stream(io, impl_->tls);
  stream.lowest_layer().assign(tcp::v4(), fd);
  boost::system::error_code ec;
  stream.handshake(ssl::stream_base::server, ec);
  // A client that rejects the certificate ends here, before it is counted as a hit.
  if (ec) return;
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  http::read(stream, buffer, request, ec);
  if (ec) return;
  const std::string path(request.target());
  Reply reply{404, "not found"};
  {
    std::lock_guard lock(impl_->mutex);
    impl_->user_agents.emplace_back(request[http::field::user_agent]);
    // n is the count before this request and so the index of its reply. With two replies, the
    // third request has n = 2 and is held to index 1. Unknown paths are counted too.
    const int n = impl_->hits[path]++;
    if (auto it = impl_->routes.find(path); it != impl_->routes.end() && !it->second.empty()) {
      reply = it->second[std::min<std::size_t>(static_cast<std::size_t>(n), it->second.size() - 1)];
    }
  }
  if (reply.hang) {
    std::unique_lock lock(impl_->mutex);
    // The wait releases the mutex, so other sessions go on. It lasts until shutdown or 10 seconds,
    // then the connection closes without a reply.
    impl_->stopped.wait_for(lock, std::chrono::seconds(10), [this] { return impl_->stopping; });
    return;
  }
  net::write(stream, net::buffer(render(reply)), ec);
  stream.shutdown(ec);
}

void TestHttpsServer::route(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(replies);
  // The counter starts over with the new list; otherwise the first request after a second call
  // could skip replies.
  impl_->hits[path] = 0;
}

std::string TestHttpsServer::url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

int TestHttpsServer::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->hits.find(path);
  // Looked up with find, so asking about an unseen path adds no entry.
  return it == impl_->hits.end() ? 0 : it->second;
}

std::vector<std::string> TestHttpsServer::user_agents() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->user_agents;
}

}  // namespace quillbox::testing
