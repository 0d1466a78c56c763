/*
 * Downloads the update manifest over HTTPS and hands it on only after it has been parsed and
 * validated. One client serves all attempts of a fetch: fetch_manifest goes through the configured
 * addresses in order, retries each with growing pauses, and returns the first manifest that
 * attempt_manifest accepts. fetch_and_evaluate adds the time of the check to the caller's state.
 */
#include "update/manifest_fetch.hpp"

#include <vector>

namespace quillbox {
namespace {

constexpr std::size_t kManifestChunk = 8'192;

// Makes one complete try. A bad status, an oversized body, broken JSON and a broken rule are all
// plain errors to the caller, so each of them leads to a retry and then to the next address.
Result<UpdateManifest> attempt_manifest(const HttpsClient& client, const std::string& url,
                                        const UpdateSettings& settings) {
  auto response = client.get(url);
  if (!response) return Error("failed to request update manifest", std::move(response).take_error());
  if (!response.value()->is_success()) return Error("update manifest returned error status");
  std::string body;
  char chunk[kManifestChunk];
  for (;;) {
    auto n = response.value()->read_some(chunk, sizeof chunk);
    if (!n) return Error("failed to read response", std::move(n).take_error());
    if (n.value() == 0) break;
    // Checked before appending, so `body` never grows past the limit. A body of exactly 262,144
    // bytes, or 32 full chunks, is accepted.
    if (body.size() + n.value() > kMaxManifestBytes) return Error("response is too large");
    body.append(chunk, n.value());
  }
  auto manifest = parse_update_manifest(body);
  if (!manifest) return Error("failed to parse update manifest", std::move(manifest).take_error());
  // A configured public key is what makes the signature mandatory.
  if (auto valid = validate_update_manifest(manifest.value(), settings.executable_url, settings.fallback_executable_url,
                                            !settings.public_key_pem.empty());
      !valid) {
    return std::move(valid).take_error();
  }
  return manifest;
}

}  // namespace

Result<HttpsClient> build_update_client(const UpdateSettings& settings, std::chrono::milliseconds total_timeout) {
  HttpsClientOptions options;
  options.connect_timeout = settings.connect_timeout;
  options.total_timeout = total_timeout;
  options.user_agent = settings.user_agent;
  options.trust = settings.trust;
  auto client = HttpsClient::build(std::move(options));
  if (!client) return Error("failed to build update http client", std::move(client).take_error());
  return client;
}

Result<UpdateManifest> fetch_manifest(const UpdateSettings& settings) {
  auto client = build_update_client(settings, settings.manifest_timeout);
  if (!client) return std::move(client).take_error();
  std::vector<std::string> urls;
  if (!settings.manifest_url.empty()) urls.push_back(settings.manifest_url);
  // Dropping a fallback equal to the primary avoids six tries on the same address.
  if (!settings.fallback_manifest_url.empty() && settings.fallback_manifest_url != settings.manifest_url) {
    urls.push_back(settings.fallback_manifest_url);
  }
  if (urls.empty()) return Error("no update info url is configured");
  std::optional<Error> last;
  for (const auto& url : urls) {
    std::optional<Error> attempt_error;
    // The pauses are 0, 1 and 3 seconds, so an address that keeps failing adds 4 seconds of
    // waiting, and two add 8.
    for (const auto wait : kAttemptWaits) {
      if (wait.count() > 0) settings.wait(wait);
      auto manifest = attempt_manifest(client.value(), url, settings);
      if (manifest) return manifest;
      attempt_error = std::move(manifest).take_error();
    }
    // Overwrites the error of the previous address, so the caller sees only the failure of the
    // last one tried.
    last = attempt_error->context("update manifest request failed after " + std::to_string(kAttemptWaits.size()) +
                                  " attempts");
  }
  // Set by now, because `urls` is not empty and every address that did not return left an error.
  return std::move(*last);
}

Result<UpdateManifest> fetch_and_evaluate(const UpdateSettings& settings, UpdateState& state) {
  auto manifest = fetch_manifest(settings);
  if (!manifest) return manifest;
  if (auto valid = validate_update_manifest(manifest.value(), settings.executable_url, settings.fallback_executable_url,
                                            !settings.public_key_pem.empty());
      !valid) {
    return std::move(valid).take_error();
  }
  // `state` changes only after both the fetch and the clock reading succeed, so a failed check
  // leaves the old time in place.
  auto now = unix_seconds(settings.now());
  if (!now) return std::move(now).take_error();
  state.last_check_unix = now.value();
  return manifest;
}

}  // namespace quillbox
