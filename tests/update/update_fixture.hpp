/*
 * Gives update tests a complete set of replaceable parts and the means to forge a signed release.
 * The constructor points every callback in the settings at the fixture's own members, so a test
 * steers the updater by changing those members and checks it through the recorded waits, starts
 * and drained events. The free helpers build executable bytes and their SHA-256 text, while the
 * key class signs bytes and exports the public half for the verifier.
 */
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_event.hpp"
#include "core/base64.hpp"
#include "support/temp_dir.hpp"
#include "update/test_https_server.hpp"
#include "update/update_settings.hpp"

namespace quillbox::testing {

// An installed program in a temporary folder, its data folder beside it,
// a loopback update server, a fixed clock and recorded waits and process
// starts.
class UpdateFixture {
 public:
  static constexpr std::uint64_t kNow = 1'700'000'000;

  UpdateFixture() {
    std::filesystem::create_directories(dir / "bin");
    settings.manifest_url = server.url("/primary/update/");
    settings.fallback_manifest_url = server.url("/fallback/update/");
    settings.executable_url = server.url("/primary/quillbox-linux-x86_64");
    settings.fallback_executable_url = server.url("/fallback/quillbox-linux-x86_64");
    settings.connect_timeout = std::chrono::milliseconds(2'000);
    settings.manifest_timeout = std::chrono::milliseconds(2'000);
    settings.download_timeout = std::chrono::milliseconds(5'000);
    settings.user_agent = "Quillbox/1.33";
    settings.trust.pem = test_certificates().ca_pem;
    settings.executable = [this] { return std::optional<std::filesystem::path>(exe()); };
    settings.data_root = [this] { return dir / "data"; };
    // Reads now_unix at call time, so a test moves the clock by assigning that member, even after
    // the settings are set up.
    settings.now = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_unix)); };
    settings.wait = [this](std::chrono::milliseconds duration) {
      std::lock_guard lock(mutex);
      waits.push_back(duration);
    };
    // Records the program path followed by its arguments as one command line and reports success
    // without launching anything.
    settings.start_process = [this](const std::filesystem::path& program, const std::vector<std::string>& arguments) {
      std::lock_guard lock(mutex);
      std::vector<std::string> line{program.string()};
      line.insert(line.end(), arguments.begin(), arguments.end());
      started.push_back(line);
      return success();
    };
  }

  std::filesystem::path exe() const { return dir / "bin" / "quillbox"; }
  std::filesystem::path pending() const { return dir / "bin" / "quillbox.update"; }
  std::filesystem::path download_temp() const { return dir / "bin" / "quillbox.update.download.tmp"; }
  std::filesystem::path state_file() const { return dir / "data" / "Quillbox" / "update_state.json"; }

  std::vector<AppEvent> events() { return receiver.drain(); }

  TempDir dir;
  TestHttpsServer server;
  UpdateSettings settings;
  std::uint64_t now_unix = kNow;
  // Guards waits and started, which the callbacks may fill from another thread.
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::vector<std::string>> started;
  // Must stay declared above sender: members initialize in declaration order, and the initializer
  // of sender moves the new channel's receiving end into this one.
  AppEventChannel::Receiver receiver;
  EventSender sender = [this] {
    auto [s, r] = AppEventChannel::create();
    receiver = std::move(r);
    return s;
  }();
};

// A stand-in executable: the ELF magic followed by filler bytes.
inline std::string fake_executable(std::size_t size, char fill = 'x') {
  std::string bytes(size, fill);
  // The literal is split because a hex escape takes every hex digit after it, so E would join 7F.
  // Four bytes replace up to four, so a size below 4 still yields 4 bytes.
  bytes.replace(0, 4,
                "\x7F"
                "ELF");
  return bytes;
}

inline std::string digest_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Two hex digits and the terminating null; the zero padding turns byte 0x0a into "0a", so 32
  // digest bytes give 64 characters.
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// An Ed25519 key pair made for one test, standing in for the release key.
class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  // The key is a raw owning pointer, so a copy would free it twice.
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey() { EVP_PKEY_free(key_); }

  std::string public_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The data still belongs to the BIO, so it is copied out before the BIO is freed.
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
  }

  // The base64 signature a release manifest carries.
  std::string sign(const std::string& bytes) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // Ed25519 does its own hashing, so no digest is named and the message goes through the
    // one-shot call whole.
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EVP_MD_CTX_free(context);
    signature.resize(length);
    return base64_encode(signature);
  }

 private:
  EVP_PKEY* key_;
};

}  // namespace quillbox::testing
