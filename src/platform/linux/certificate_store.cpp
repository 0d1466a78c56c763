#include "platform/certificate_store.hpp"

namespace quillbox {

TrustAnchors system_trust_anchors() {
  // Debian's ca-certificates: one bundle and the hashed folder beside it.
  TrustAnchors anchors;
  anchors.files.emplace_back("/etc/ssl/certs/ca-certificates.crt");
  anchors.folders.emplace_back("/etc/ssl/certs");
  return anchors;
}

}  // namespace quillbox
