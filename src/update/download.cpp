/*
 * Downloads the offered executable, proves that it is the one the manifest describes and records
 * it as pending. A run first reuses a pending file that still verifies; otherwise it fetches the
 * manifest, tries each download address several times and streams the body into a temporary file
 * while hashing it. Only a file that passed the checks gets the pending name, and only then is the
 * state written that describes it. The same digest code later re-checks the pending file against
 * that state. One lock is held for the whole run, and errors travel up as results until the entry
 * point turns them into an event.
 */
#include "update/download.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <vector>

#include "core/text.hpp"
#include "platform/durable_file.hpp"
#include "update/manifest_fetch.hpp"
#include "update/signature.hpp"
#include "update/update_lock.hpp"
#include "update/version.hpp"

namespace quillbox {
namespace {

using namespace std::chrono_literals;

constexpr auto kProgressInterval = 150ms;

// Computes one digest per object: `hex()` finalizes the context, so it may be called once and
// `update()` must not follow it.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
  void update(const char* data, std::size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      // The high four bits come first, so the byte 0xA7 becomes "a7" and the 32 bytes of a SHA-256
      // digest become 64 lowercase digits.
      out += kDigits[digest[i] >> 4];
      out += kDigits[digest[i] & 0xF];
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

// Changes the state in memory only; the caller has to write it. The snooze and the time of the
// last check are kept.
void clear_offer_and_pending(UpdateState& state) {
  state.available_version.reset();
  state.pending_version.reset();
  state.pending_sha256.reset();
  state.pending_size_bytes.reset();
  state.pending_signature.reset();
  state.ignored_version.reset();
}

// Looks at the four bytes that start every ELF file and nothing more, so it catches an error page
// or archive served in place of the program, but not a program for another processor.
Result<void> check_executable_header(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("failed to open " + path.string());
  char header[4] = {};
  if (!in.read(header, sizeof header)) return Error("failed to read " + path.string(), Error("file is too short"));
  if (header[0] != '\x7F' || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') {
    return Error("downloaded update file is not a Linux executable");
  }
  return success();
}

// Keeps references to its three arguments, so they must outlive it, and expects its caller to hold
// the update lock.
class Download {
 public:
  Download(const UpdateSettings& settings, const EventSender& events, const UpdatePaths& paths)
      : settings_(settings), events_(events), paths_(paths) {}

  // Makes one try at one address. Each try starts again with an emptied temporary file, and on
  // failure it may leave that file behind for `run()` to remove. `digest` must be in lowercase
  // hex, because it is compared exactly with the computed one.
  Result<void> attempt(const HttpsClient& client, const std::string& url, std::uint64_t expected,
                       const std::string& digest, const std::string& signature) {
    auto response = client.get(url);
    if (!response) return Error("failed to download update exe", std::move(response).take_error());
    if (!response.value()->is_success()) return Error("update exe returned error status");
    // The length header is optional. When it is there, a wrong size is found before anything is
    // written; when it is not, the count after the loop has to find it.
    if (const auto announced = response.value()->content_length(); announced && *announced != expected) {
      return Error("update exe size mismatch before download: expected " + std::to_string(expected) + ", got " +
                   std::to_string(*announced));
    }
    std::ofstream file(paths_.download_temp_file, std::ios::binary | std::ios::trunc);
    if (!file) return Error("failed to create update tmp file");
    std::error_code mode_error;
    // Sets mode 755, so everyone may run the file and only the owner may change it. The stream
    // above has to come first, since it creates the file.
    std::filesystem::permissions(paths_.download_temp_file,
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec,
                                 mode_error);
    if (mode_error) return Error("failed to create update tmp file", Error(mode_error.message()));

    Sha256 sha;
    std::vector<char> chunk(kDownloadChunk);
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> last_percent;
    auto last_post = std::chrono::steady_clock::now();
    for (;;) {
      auto n = response.value()->read_some(chunk.data(), chunk.size());
      if (!n) return Error("failed to read update response", std::move(n).take_error());
      if (n.value() == 0) break;
      if (downloaded > UINT64_MAX - n.value()) return Error("update exe size overflowed");
      downloaded += n.value();
      // Tested before the chunk is written, so a server that keeps sending cannot fill the disk
      // past the limit, whatever length it announced.
      if (downloaded > kMaxUpdateSize) return Error("update exe is too large");
      sha.update(chunk.data(), n.value());
      if (!file.write(chunk.data(), static_cast<std::streamsize>(n.value()))) {
        return Error("failed to write update tmp file");
      }
      // With 65,536 of 1,000,000 bytes this gives 6. The cap holds it at 100 when more arrives
      // than expected, and the zero test avoids a division by zero.
      const std::uint64_t percent = expected == 0 ? 0 : std::min<std::uint64_t>(downloaded * 100 / expected, 100);
      const auto now = std::chrono::steady_clock::now();
      // Posts the first chunk, every change of the whole percent and, while the percent stands
      // still, a chunk that comes at least the interval after the last post. This spares the
      // receiver one event per chunk on a fast connection.
      if (!last_percent || percent != *last_percent || now - last_post >= kProgressInterval) {
        events_.send(app_event::DownloadProgress{downloaded, expected});
        last_percent = percent;
        last_post = now;
      }
    }
    // Closing writes out what the stream still buffers, and an error in that shows only
    // afterwards. It must come before the sync and the checks below, which work on the file by its
    // path.
    file.close();
    if (!file) return Error("failed to write update tmp file");
    if (auto synced = sync_file_to_disk(paths_.download_temp_file); !synced) {
      return Error("failed to flush update tmp file to disk", std::move(synced).take_error());
    }
    if (downloaded != expected) {
      return Error("update exe size mismatch: expected " + std::to_string(expected) + ", got " +
                   std::to_string(downloaded));
    }
    if (sha.hex() != digest) return Error("update exe sha256 mismatch");
    if (auto header = check_executable_header(paths_.download_temp_file); !header) return header;
    if (!settings_.public_key_pem.empty()) {
      if (auto signed_by_us = verify_update_signature(paths_.download_temp_file, signature, settings_.public_key_pem);
          !signed_by_us) {
        return signed_by_us;
      }
    }
    // This stays the last step, so a file that failed a check never takes the pending name.
    if (auto moved = replace_file_durably(paths_.download_temp_file, paths_.pending_executable); !moved) {
      return Error("failed to move update exe into place", std::move(moved).take_error());
    }
    return success();
  }

  Result<void> run() {
    UpdateState state = read_update_state_or_empty(paths_.state_file);
    // A verified download from an earlier run is announced without any network access. An error
    // here counts as not ready and leads to a new download.
    if (auto ready = pending_update_ready(paths_.pending_executable, state, settings_.public_key_pem);
        ready && ready.value()) {
      // `pending_update_ready` does not look at the version, so it can be missing even though the
      // file verified; the offered version then stands in.
      const auto& version = state.pending_version ? state.pending_version : state.available_version;
      if (!version) return Error("pending update version is missing");
      events_.send(app_event::UpdateDownloaded{*version});
      return success();
    }
    auto manifest = fetch_and_evaluate(settings_, state);
    if (!manifest) return std::move(manifest).take_error();
    if (auto written = write_update_state(paths_, state); !written) return written;
    const auto& version = manifest->latest_version;
    if (!is_newer_than_current(version)) {
      clear_offer_and_pending(state);
      if (auto written = write_update_state(paths_, state); !written) return written;
      clean_up_update_files(paths_);
      events_.send(app_event::UpdateAlreadyLatest{});
      return success();
    }
    auto digest = normalize_sha256(manifest->linux_download.sha256);
    if (!digest) return std::move(digest).take_error();
    const auto expected = manifest->linux_download.size_bytes;
    if (expected < kMinUpdateSize || expected > kMaxUpdateSize) {
      return Error("update exe size is outside the allowed range");
    }
    auto client = build_update_client(settings_, settings_.download_timeout);
    if (!client) return std::move(client).take_error();

    std::vector<std::string> urls;
    if (!manifest->linux_download.download_url.empty()) urls.push_back(manifest->linux_download.download_url);
    // The fallback is tried after the manifest's own address and left out when both are the same,
    // which would only repeat the failed attempts.
    if (!settings_.fallback_executable_url.empty() &&
        std::find(urls.begin(), urls.end(), settings_.fallback_executable_url) == urls.end()) {
      urls.push_back(settings_.fallback_executable_url);
    }
    if (urls.empty()) return Error("no update download url is configured");
    std::optional<Error> last;
    bool done = false;
    for (const auto& url : urls) {
      std::optional<Error> attempt_error;
      // The first success ends both loops. If all attempts at an address fail, only the error of
      // its last one is kept, and a later address replaces that in turn. `kAttemptWaits` must not
      // be empty, because `attempt_error` is read after this loop without a test.
      for (const auto wait : kAttemptWaits) {
        if (wait.count() > 0) settings_.wait(wait);
        auto attempted = attempt(client.value(), url, expected, digest.value(), manifest->linux_download.signature);
        if (attempted) {
          done = true;
          break;
        }
        attempt_error = std::move(attempted).take_error();
        std::error_code ignored;
        std::filesystem::remove(paths_.download_temp_file, ignored);
      }
      if (done) break;
      last = attempt_error->context("update exe download failed after " + std::to_string(kAttemptWaits.size()) +
                                    " attempts");
    }
    if (!done) return std::move(*last);

    events_.send(app_event::DownloadProgress{expected, expected});
    // Recorded only after the file is in place. If the program stops in between, the old state
    // does not match the new file's digest, and the next run downloads again.
    state.available_version = version;
    state.pending_version = version;
    state.pending_sha256 = digest.value();
    state.pending_size_bytes = expected;
    if (settings_.public_key_pem.empty()) {
      state.pending_signature.reset();
    } else {
      state.pending_signature = std::string(trim(manifest->linux_download.signature));
    }
    state.ignored_version.reset();
    state.snooze_until_unix.reset();
    if (auto written = write_update_state(paths_, state); !written) return written;
    events_.send(app_event::UpdateDownloaded{version});
    return success();
  }

 private:
  const UpdateSettings& settings_;
  const EventSender& events_;
  const UpdatePaths& paths_;
};

}  // namespace

// False means there is no usable pending download: the file or its record is missing, or they do
// not match. An error means the question could not be answered, for example because the recorded
// digest is malformed or the file cannot be read.
Result<bool> pending_update_ready(const std::filesystem::path& pending, const UpdateState& state,
                                  std::string_view public_key_pem) {
  std::error_code ec;
  if (!std::filesystem::exists(pending, ec) || !state.pending_sha256 || !state.pending_size_bytes) return false;
  auto expected = normalize_sha256(*state.pending_sha256);
  if (!expected) return std::move(expected).take_error();
  std::ifstream in(pending, std::ios::binary);
  if (!in) return Error("failed to open " + pending.string());
  Sha256 sha;
  std::vector<char> chunk(kDownloadChunk);
  std::uint64_t count = 0;
  // The last read usually comes up short and ends the loop, but its bytes still count: a
  // 70,000-byte file is read as 32,768, 32,768 and 4,464. Reaching the end is not an error, so
  // only `bad()` is tested afterwards.
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto n = static_cast<std::uint64_t>(in.gcount());
    if (count > UINT64_MAX - n) return Error("file size overflowed");
    count += n;
    sha.update(chunk.data(), static_cast<std::size_t>(n));
  }
  if (in.bad()) return Error("failed to read " + pending.string());
  if (count != *state.pending_size_bytes || sha.hex() != expected.value()) return false;
  if (public_key_pem.empty()) return true;
  // The state file is no more trusted than the executable beside it: only
  // the signature proves the file is ours.
  if (!state.pending_signature) return false;
  return update_signature_valid(pending, *state.pending_signature, public_key_pem);
}

void run_install(const UpdateSettings& settings, const EventSender& events) {
  // Held through the pauses between attempts too, so a check that needs the lock waits until the
  // download has ended.
  std::lock_guard lock(update_lock());
  auto paths = update_paths(settings);
  Result<void> result = paths ? Download(settings, events, paths.value()).run() : Result<void>(paths.error());
  if (!result) events.send(app_event::UpdateInstallFailed{result.error().full_text()});
}

}  // namespace quillbox
