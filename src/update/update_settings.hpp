#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

#include "platform/certificate_store.hpp"

namespace quillbox {

// The executable's file names beside the installed program.
inline constexpr std::string_view kProgramFileName = "quillbox";
inline constexpr std::string_view kPendingFileName = "quillbox.update";
inline constexpr std::string_view kDownloadTempFileName = "quillbox.update.download.tmp";
inline constexpr std::string_view kReplaceTempFileName = "quillbox.replace.tmp";

// Everything the update engine takes from outside: where to look, how long
// to wait, whom to trust and what time it is. The program uses
// `default_update_settings()`; tests point it at their own server.
struct UpdateSettings {
  std::string manifest_url;           // ends in "/update/"; empty: none
  std::string fallback_manifest_url;  // on another host; empty: none
  std::string executable_url;
  std::string fallback_executable_url;
  // The Ed25519 public key (PEM) every executable must be signed with;
  // empty: executables carry no signature.
  std::string public_key_pem;

  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds manifest_timeout{30'000};
  std::chrono::milliseconds download_timeout{180'000};
  std::string user_agent;
  TrustAnchors trust;
  // The package manager updates the program: no check asks anything, and
  // the one the user asks for says where updates come from.
  bool package_managed = false;

  // The running executable; none when the system cannot say.
  std::function<std::optional<std::filesystem::path>()> executable;
  // The folder that holds the program's per-user data folder.
  std::function<std::filesystem::path()> data_root;
  std::function<std::chrono::system_clock::time_point()> now;
  // Pauses between attempts, passes and replacement tries.
  std::function<void(std::chrono::milliseconds)> wait;
  // Starts a program that outlives this one.
  std::function<Result<void>(const std::filesystem::path& program, const std::vector<std::string>& arguments)>
      start_process;
};

// The compiled-in addresses, the system's certificates, clock and paths.
UpdateSettings compiled_update_settings();

// The settings the program runs with. Each executable links one definition
// (beside `build_info::program_version()`): the release one returns
// `compiled_update_settings()`.
UpdateSettings default_update_settings();

}  // namespace quillbox
