#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quillbox {

// Certificate authorities a TLS client trusts: PEM text, PEM bundle files
// and hashed certificate folders.
struct TrustAnchors {
  std::string pem;
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> folders;
};

// The system's certificate store.
TrustAnchors system_trust_anchors();

}  // namespace quillbox
