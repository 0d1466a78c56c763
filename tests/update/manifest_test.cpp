/*
 * Checks the path of an update manifest from JSON text to the offer made from it.
 * parse_update_manifest() settles shape and types, validate_update_manifest() then applies the
 * rules on values, and make_offer() turns the result into an offer. Most tests are tables of texts
 * built by two helpers whose defaults give a valid manifest, so a case changes just the part it is
 * about. A text meant to fail validation must first parse, which keeps the two kinds of refusal
 * apart.
 */
#include "update/manifest.hpp"

#include <gtest/gtest.h>

#include "update/version.hpp"

namespace quillbox {
namespace {

constexpr std::string_view kExeUrl = "https://localhost/quillbox-linux-x86_64";
constexpr std::string_view kFallbackExeUrl = "https://127.0.0.1/quillbox-linux-x86_64";
// 64 hex digits, the length validation asks for; tests lengthen, shorten or replace it to break
// that rule.
const std::string kDigest(64, 'a');

// The pieces are pasted in unchanged, so fields_before must end with a comma and fields_after must
// begin with one.
std::string manifest_text(const std::string& fields_before, const std::string& linux_fields,
                          const std::string& fields_after = "") {
  return "{" + fields_before + "\"LatestVersion\": \"1.35\", \"Linux\": {" + linux_fields + "}" + fields_after + "}";
}

// The size is text, not a number, so that cases can write values such as -1 or 65536.5. The
// default 65536 is the smallest size validation accepts.
std::string linux_fields(const std::string& url = std::string(kExeUrl), const std::string& sha = kDigest,
                         const std::string& size = "65536") {
  return "\"DownloadUrl\": \"" + url + "\", \"SHA256\": \"" + sha + "\", \"SizeBytes\": " + size;
}

TEST(UpdateManifest, ReadsEverySpellingAndTheArrayForm) {
  struct Case {
    const char* version;
    std::uint64_t size;
    bool has_changes;
  };
  const std::string d = kDigest;
  // The unknown "extra" key must be ignored. The URL "u" gets through because parsing does not
  // judge its value.
  const std::string camel = "{\"latestVersion\": \"1.35\", \"linux\": {\"downloadUrl\": \"u\", \"sha256\": \"" + d +
                            "\", \"sizeBytes\": 70000}, \"changes\": {\"en-US\": \"Fixes\"}, \"extra\": 1}";
  const std::string pascal =
      "{\"app\": \"Quillbox\", \"LatestVersion\": \"1.38\", \"Linux\": {\"DownloadUrl\": "
      "\"u\", \"Sha256\": \"" +
      d + "\", \"SizeBytes\": 65536, \"other\": true}}";
  // In the array form position decides the meaning: index 1 is the version, index 2 holds URL,
  // digest and size, and index 3 the changes.
  const std::string array = "[null, \"1.53\", [\"u\", \"" + d + "\", 80000], {\"de-DE\": \"x\"}]";
  const std::vector<std::pair<std::string, Case>> cases = {
      {camel, {"1.35", 70000, true}},
      {pascal, {"1.38", 65536, false}},
      {array, {"1.53", 80000, true}},
  };
  for (const auto& [text, expected] : cases) {
    auto manifest = parse_update_manifest(text);
    // Stops the test here on failure, since the lines below dereference the result.
    ASSERT_TRUE(manifest) << text << ": " << manifest.error().full_text();
    EXPECT_EQ(manifest->latest_version, expected.version);
    EXPECT_EQ(manifest->linux_download.download_url, "u");
    EXPECT_EQ(manifest->linux_download.size_bytes, expected.size);
    EXPECT_EQ(manifest->changes.has_value(), expected.has_changes) << text;
  }
}

TEST(UpdateManifest, RejectsMalformedDocuments) {
  const std::string d = kDigest;
  // Two spellings of one key count as a duplicate, even with equal values. The other cases leave
  // out a required part, give a value of the wrong type, use a negative or fractional size, or are
  // not a complete object or array.
  const std::vector<std::string> cases = {
      "{\"LatestVersion\": \"1.35\", \"latestVersion\": \"1.35\", \"Linux\": {" + linux_fields() + "}}",
      "{\"LatestVersion\": \"1.35\"}",
      manifest_text("", "\"DownloadUrl\": \"u\", \"SHA256\": \"" + d + "\""),
      manifest_text(
          "", "\"DownloadUrl\": \"u\", \"SHA256\": \"" + d + "\", \"sha256\": \"" + d + "\", \"SizeBytes\": 65536"),
      manifest_text("", linux_fields(std::string(kExeUrl), d, "-1")),
      manifest_text("", linux_fields(std::string(kExeUrl), d, "65536.5")),
      manifest_text("\"app\": 5, ", linux_fields()),
      manifest_text("", linux_fields(), ", \"Changes\": {\"en-US\": 3}"),
      "[null, \"1.35\"]",
      "\"1.35\"",
      "{",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(parse_update_manifest(text)) << text;
  }
}

TEST(UpdateManifest, ValidationReportsTheFirstBrokenRule) {
  struct Case {
    std::string text;
    const char* error;  // empty: valid
  };
  // The doubled backslash reaches the parser as a JSON escape and becomes a tab. The case is
  // expected to pass, so validation must ignore surrounding whitespace and letter case in the
  // digest.
  const std::string upper = "  " + std::string(64, 'F') + "\\t";
  const std::string long_note(2001, 'a');
  // 2000 characters of three UTF-8 bytes each make 6000 bytes and still pass, while 2001 ASCII
  // letters fail. The limit therefore counts characters, not bytes.
  const std::string long_cjk_note = [] {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "字";
    return text;
  }();
  // Sizes are tested on both sides of each limit: 65536 and 104857600 pass, 65535 and 104857601 do
  // not. The URL must match exactly, so even a host in capitals is refused. Version 1.34 is well
  // formed but gets the same error as 1..35.
  const std::vector<Case> cases = {
      {manifest_text("", linux_fields()), ""},
      {manifest_text("\"app\": \"Quillbox\", ", linux_fields(std::string(kFallbackExeUrl))), ""},
      {manifest_text("\"app\": \"Other\", ", linux_fields()), "update manifest app mismatch"},
      {"{\"LatestVersion\": \"1.34\", \"Linux\": {" + linux_fields() + "}}", "update manifest version is invalid"},
      {"{\"LatestVersion\": \"1..35\", \"Linux\": {" + linux_fields() + "}}", "update manifest version is invalid"},
      {manifest_text("", linux_fields("https://LOCALHOST/quillbox-linux-x86_64")),
       "update manifest download url is not the compiled Linux URL"},
      {manifest_text("", linux_fields(std::string(kExeUrl), upper)), ""},
      {manifest_text("", linux_fields(std::string(kExeUrl), std::string(63, 'a'))), "sha256 must be 64 hex characters"},
      {manifest_text("", linux_fields(std::string(kExeUrl), std::string(63, 'a') + "g")),
       "sha256 must be 64 hex characters"},
      {manifest_text("", linux_fields(std::string(kExeUrl), kDigest, "104857600")), ""},
      {manifest_text("", linux_fields(std::string(kExeUrl), kDigest, "65535")),
       "update exe size is outside the allowed range"},
      {manifest_text("", linux_fields(std::string(kExeUrl), kDigest, "104857601")),
       "update exe size is outside the allowed range"},
      {manifest_text("", linux_fields(), ", \"Changes\": {\" \": \"x\"}"),
       "update manifest change language code is empty"},
      {manifest_text("", linux_fields(), ", \"Changes\": {\"en-US\": \"" + long_cjk_note + "\"}"), ""},
      {manifest_text("", linux_fields(), ", \"Changes\": {\"en-US\": \"" + long_note + "\"}"),
       "update manifest change entry is too long"},
  };
  for (const auto& c : cases) {
    auto manifest = parse_update_manifest(c.text);
    ASSERT_TRUE(manifest) << c.text;
    // The last argument is left out, and manifests without a signature are expected to pass, so a
    // signature is not required by default.
    auto valid = validate_update_manifest(manifest.value(), kExeUrl, kFallbackExeUrl);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(valid) << c.text.substr(0, 200) << ": " << valid.error().full_text();
    } else {
      ASSERT_FALSE(valid) << c.text.substr(0, 200);
      // The full text is compared, so rewording a message in the validator breaks these cases.
      EXPECT_EQ(valid.error().full_text(), c.error);
    }
  }
}

TEST(UpdateManifest, SignatureIsReadInEveryFormAndRequiredOnlyWhenAsked) {
  struct Case {
    std::string text;
    std::string signature;       // as read
    const char* unsigned_error;  // validation without a key; empty: valid
    const char* signed_error;    // validation with a key; empty: valid
  };
  const std::string d = kDigest;
  const std::string url(kExeUrl);
  // A null or blank signature parses like a missing one and fails only when a signature is
  // required. In the array form it is an optional fourth element of the download entry.
  const std::vector<Case> cases = {
      {manifest_text("", linux_fields() + ", \"Signature\": \"c2ln\""), "c2ln", "", ""},
      {manifest_text("", linux_fields() + ", \"signature\": \" c2ln \""), " c2ln ", "", ""},
      {manifest_text("", linux_fields()), "", "", "update manifest signature is missing"},
      {manifest_text("", linux_fields() + ", \"Signature\": null"), "", "", "update manifest signature is missing"},
      {manifest_text("", linux_fields() + ", \"Signature\": \"  \""), "  ", "", "update manifest signature is missing"},
      {"[null, \"1.35\", [\"" + url + "\", \"" + d + "\", 65536, \"c2ln\"], null]", "c2ln", "", ""},
      {"[null, \"1.35\", [\"" + url + "\", \"" + d + "\", 65536], null]", "", "",
       "update manifest signature is missing"},
      // The signature comes after the checks of the Linux download's own fields.
      {manifest_text("", linux_fields(url, d, "65535")), "", "update exe size is outside the allowed range",
       "update exe size is outside the allowed range"},
  };
  for (const auto& c : cases) {
    auto manifest = parse_update_manifest(c.text);
    ASSERT_TRUE(manifest) << c.text << ": " << manifest.error().full_text();
    // Parsing keeps the surrounding spaces: " c2ln " is read back with both of them.
    EXPECT_EQ(manifest->linux_download.signature, c.signature) << c.text;
    // The same parsed manifest is validated both ways, so the two outcomes can differ only through
    // the flag.
    for (const bool required : {false, true}) {
      const std::string_view error = required ? c.signed_error : c.unsigned_error;
      auto valid = validate_update_manifest(manifest.value(), kExeUrl, kFallbackExeUrl, required);
      if (error.empty()) {
        EXPECT_TRUE(valid) << c.text << " " << required;
      } else {
        ASSERT_FALSE(valid) << c.text << " " << required;
        EXPECT_EQ(valid.error().full_text(), error);
      }
    }
  }
  // The download array must have three or four elements, so two and five are refused. A signature
  // that is a number, or one given under both spellings, is a parse error whether or not a
  // signature is required.
  for (const std::string& text : {"[null, \"1.35\", [\"u\", \"" + d + "\"], null]",
                                  "[null, \"1.35\", [\"u\", \"" + d + "\", 65536, \"s\", 1], null]",
                                  manifest_text("", linux_fields() + ", \"Signature\": 5"),
                                  manifest_text("", linux_fields() + ", \"Signature\": \"a\", \"signature\": \"b\"")}) {
    EXPECT_FALSE(parse_update_manifest(text)) << text;
  }
}

TEST(UpdateManifest, EmptyCompiledUrlsMatchNoDownloadUrl) {
  auto manifest = parse_update_manifest(manifest_text("", linux_fields("")));
  // Parsing has to succeed, which pins the refusal below on validation.
  ASSERT_TRUE(manifest);
  EXPECT_FALSE(validate_update_manifest(manifest.value(), "", ""));
}

TEST(UpdateManifest, OfferCarriesTheNormalizedDigest) {
  const std::string upper = " " + std::string(64, 'A') + " ";
  auto manifest = parse_update_manifest(
      manifest_text("", linux_fields(std::string(kExeUrl), upper, "70000"), ", \"Changes\": {\"en-US\": \"New\"}"));
  ASSERT_TRUE(manifest);
  // No validation runs before this, so the trimmed, lower-case digest expected below cannot depend
  // on that call having been made.
  const auto offer = make_offer(manifest.value());
  EXPECT_EQ(offer.version, "1.35");
  EXPECT_EQ(offer.sha256, std::string(64, 'a'));
  EXPECT_EQ(offer.size_bytes, 70000u);
  EXPECT_EQ(offer.download_url, std::string(kExeUrl));
  // Must hold before the entry is looked up through it on the next line.
  ASSERT_TRUE(offer.changes);
  EXPECT_EQ(offer.changes->at("en-US"), "New");
}

}  // namespace
}  // namespace quillbox
