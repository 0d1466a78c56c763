// The checks, the reminder and the download against a loopback HTTPS server.
#include <gtest/gtest.h>

#include "i18n/text_tables.hpp"
#include "update/checks.hpp"
#include "update/download.hpp"
#include "update/manifest_fetch.hpp"
#include "update/reminder.hpp"
#include "update/update_fixture.hpp"
#include "update/update_state.hpp"

namespace quillbox {
namespace {

using namespace std::chrono_literals;
using testing::digest_of;
using testing::fake_executable;
using testing::read_text;
using testing::Reply;
using testing::SigningKey;
using testing::write_text;

// These are paths on the test server: route and hits take them as keys, and server.url turns them
// into full addresses for manifests and settings.
constexpr const char* kPrimary = "/primary/update/";
constexpr const char* kFallback = "/fallback/update/";
constexpr const char* kPrimaryExe = "/primary/quillbox-linux-x86_64";
constexpr const char* kFallbackExe = "/fallback/quillbox-linux-x86_64";

// Copies out the events of one type in the order they were posted and skips the others, so a test
// can count results without listing the progress events between them.
template <class T>
std::vector<T> of_type(const std::vector<AppEvent>& events) {
  std::vector<T> out;
  for (const auto& event : events) {
    if (const auto* e = std::get_if<T>(&event)) out.push_back(*e);
  }
  return out;
}

class UpdateEngine : public ::testing::Test, public testing::UpdateFixture {
 protected:
  // Digest and size are computed from body, so the manifest describes exactly those bytes; a test
  // makes a mismatch by serving something else. Without a signature the member is left out
  // altogether. Values go into the JSON unescaped, so they must hold no quotes or backslashes.
  std::string manifest(const std::string& version, const std::string& body, const char* exe_path = kPrimaryExe,
                       const std::optional<std::string>& signature = std::nullopt) {
    const std::string signature_member = signature ? ", \"Signature\": \"" + *signature + "\"" : "";
    return "{\"LatestVersion\": \"" + version + "\", \"Linux\": {\"DownloadUrl\": \"" + server.url(exe_path) +
           "\", \"SHA256\": \"" + digest_of(body) + "\", \"SizeBytes\": " + std::to_string(body.size()) +
           signature_member + "}, \"Changes\": {\"en-US\": \"Notes\"}}";
  }
  // Reads the file anew on each call, so an expectation sees what the code under test has written
  // by then.
  UpdateState state() { return read_update_state_or_empty(state_file()); }
  void put_state(const UpdateState& s) {
    auto paths = update_paths(settings);
    ASSERT_TRUE(paths);
    ASSERT_TRUE(write_update_state(paths.value(), s));
  }

  // The 70,000 bytes reappear in the expected size messages below; a new length must be changed
  // there too.
  const std::string body = fake_executable(70'000);
};

TEST_F(UpdateEngine, FetchRetriesThenFallsBackWithTheAgentAndWaits) {
  // One reply stands for any number of requests, as the server repeats the last one.
  server.route(kPrimary, {Reply{500, "down"}});
  server.route(kFallback, {Reply{200, manifest("1.35", body)}});
  auto fetched = fetch_manifest(settings);
  ASSERT_TRUE(fetched) << fetched.error().full_text();
  EXPECT_EQ(fetched->latest_version, "1.35");
  EXPECT_EQ(server.hits(kPrimary), 3);
  EXPECT_EQ(server.hits(kFallback), 1);
  // Two waits for three tries: 1 second after the first and 3 seconds after the second. The
  // fallback follows the third failure without a wait.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 3s}));
  for (const auto& agent : server.user_agents()) EXPECT_EQ(agent, "Quillbox/1.33");
}

TEST_F(UpdateEngine, FetchFailures) {
  const std::string valid = manifest("1.35", body);
  // Spaces after a JSON value are legal, so the padding changes the size and nothing else. size
  // must not be below that of the valid text, or the unsigned subtraction wraps around.
  const auto padded = [&](std::size_t size) { return valid + std::string(size - valid.size(), ' '); };
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    const char* error;  // empty: the fetch succeeds
  };
  // The limit is 256 * 1024 = 262,144 bytes and is itself allowed. The cut-short row announces 10
  // bytes more than it sends. Version 1.34 is refused as invalid even though it is above the
  // running 1.33.
  const std::vector<Case> cases = {
      {"body of exactly 256 KiB", {Reply{200, padded(262'144)}}, ""},
      {"one byte more", {Reply{200, padded(262'145)}}, "response is too large"},
      {"error status", {Reply{404, valid}}, "update manifest returned error status"},
      {"not JSON", {Reply{200, "<html>"}}, "failed to parse update manifest"},
      {"invalid version", {Reply{200, manifest("1.34", body)}}, "update manifest version is invalid"},
      {"body cut short", {Reply{200, valid, false, valid.size() + 10}}, "failed to read response"},
      {"chunked body", {Reply{200, valid, true}}, ""},
      {"two failures, then success", {Reply{503}, Reply{503}, Reply{200, valid}}, ""},
  };
  // With both addresses equal there is no second source, so a failing row makes 3 requests and
  // reports the cause met at the primary.
  settings.fallback_manifest_url = settings.manifest_url;
  for (const auto& c : cases) {
    // Setting the route also resets the hit count, so the 3 expected below belongs to this row
    // alone.
    server.route(kPrimary, c.replies);
    auto fetched = fetch_manifest(settings);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(fetched) << c.name << ": " << fetched.error().full_text();
    } else {
      ASSERT_FALSE(fetched) << c.name;
      EXPECT_EQ(fetched.error().message(), "update manifest request failed after 3 attempts") << c.name;
      // Entry 0 of the chain is the summary over the attempts, entry 1 the cause beneath it.
      EXPECT_EQ(fetched.error().chain().at(1), c.error) << c.name;
      EXPECT_EQ(server.hits(kPrimary), 3) << c.name << ": the fallback equal to the primary is not tried again";
    }
  }
}

TEST_F(UpdateEngine, FetchNeedsAnAddressAndATrustedServer) {
  settings.manifest_url.clear();
  settings.fallback_manifest_url.clear();
  // The message stands alone, without the summary over three attempts: with no address there is
  // nothing to try.
  EXPECT_EQ(fetch_manifest(settings).error().full_text(), "no update info url is configured");

  settings.manifest_url = server.url(kPrimary);
  server.route(kPrimary, {Reply{200, manifest("1.35", body)}});
  // These anchors lack the test authority, so the request itself fails, before any status or body
  // is looked at.
  settings.trust = TrustAnchors{};
  auto untrusted = fetch_manifest(settings);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().chain().at(1), "failed to request update manifest");

  // The certificate names localhost and 127.0.0.1, not this name.
  settings.trust.pem = testing::test_certificates().ca_pem;
  settings.manifest_url = "https://127.0.0.2:" + std::to_string(server.port()) + kPrimary;
  settings.fallback_manifest_url.clear();
  EXPECT_FALSE(fetch_manifest(settings));
}

TEST_F(UpdateEngine, HangingPrimaryTimesOutThreeTimesBeforeTheFallback) {
  // Kept well under the 10 seconds for which the server holds a hanging request, so it is the
  // client that gives up.
  settings.manifest_timeout = 300ms;
  server.route(kPrimary, {Reply{200, "", false, std::nullopt, true}});
  server.route(kFallback, {Reply{200, manifest("1.35", body)}});
  const auto start = std::chrono::steady_clock::now();
  auto fetched = fetch_manifest(settings);
  ASSERT_TRUE(fetched) << fetched.error().full_text();
  // Three timeouts of 300 ms come to about 0.9 seconds, while sitting out a single hang would take
  // 10. The bound of 5 seconds tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The server counts a request before it hangs, so timed-out tries show up here.
  EXPECT_EQ(server.hits(kPrimary), 3);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 3s}));
}

TEST_F(UpdateEngine, StartupCheckAnswersFromTheStateWhenRecentOrSnoozed) {
  server.route(kPrimary, {Reply{200, manifest("1.35", body)}});
  struct Case {
    const char* name;
    UpdateState state;
    bool offers;
  };
  UpdateState recent;
  // One second inside the seven-day interval: 604,799 seconds ago still counts as recent, so the
  // stored offer answers.
  recent.last_check_unix = kNow - 7 * 86'400 + 1;
  recent.available_version = "1.35";
  UpdateState recent_ignored = recent;
  recent_ignored.ignored_version = "1.35";
  UpdateState snoozed;
  // The snooze ends one second from now and is thus still running. No last check is set, so the
  // snooze alone has to hold the request back.
  snoozed.snooze_until_unix = kNow + 1;
  snoozed.available_version = "1.35";
  for (const auto& c : std::vector<Case>{
           {"recent", recent, true}, {"recent but ignored", recent_ignored, false}, {"snoozed", snoozed, false}}) {
    put_state(c.state);
    run_startup_check(settings, sender);
    // events() hands over what was posted since the previous call, which is why each round expects
    // exactly one.
    const auto got = events();
    ASSERT_EQ(got.size(), 1u) << c.name;
    if (c.offers) {
      ASSERT_TRUE(std::holds_alternative<app_event::UpdateAvailable>(got[0])) << c.name;
      // The state keeps just the version of an offer, so an offer made from it has the remaining
      // fields empty.
      EXPECT_EQ(std::get<app_event::UpdateAvailable>(got[0]).offer,
                (AvailableUpdateInfo{"1.35", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    } else {
      EXPECT_TRUE(std::holds_alternative<app_event::NoUpdateAvailable>(got[0])) << c.name;
    }
    // Answering from the state must not rewrite it; a new last_check_unix here would push the next
    // real check further away.
    EXPECT_EQ(state(), c.state) << c.name;
  }
  EXPECT_EQ(server.hits(kPrimary), 0);
}

TEST_F(UpdateEngine, StartupCheckAfterTheSnoozeHonoursTheIgnoredVersion) {
  UpdateState s;
  // A snooze that ends exactly now is over, the counterpart to kNow + 1 in the test above.
  s.snooze_until_unix = kNow;
  s.ignored_version = "1.35";
  // Eight days lie beyond the seven-day interval, so the check really goes to the server.
  s.last_check_unix = kNow - 8 * 86'400;
  put_state(s);
  server.route(kPrimary, {Reply{200, manifest("1.35", body)}});
  run_startup_check(settings, sender);
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<app_event::NoUpdateAvailable>(got[0]));
  // The expired snooze is dropped, while the ignored version stays because the server still offers
  // that same version.
  EXPECT_EQ(state().snooze_until_unix, std::nullopt);
  EXPECT_EQ(state().ignored_version, "1.35");
  EXPECT_EQ(state().last_check_unix, kNow);

  // The check above was recorded at kNow, so the clock has to move past seven days again before
  // another request is made.
  now_unix += 8 * 86'400;
  server.route(kPrimary, {Reply{200, manifest("1.36", body)}});
  run_startup_check(settings, sender);
  got = events();
  ASSERT_EQ(got.size(), 1u);
  const auto offers = of_type<app_event::UpdateAvailable>(got);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].offer.version, "1.36");
  EXPECT_EQ(offers[0].offer.sha256, digest_of(body));
  // An offer of a version other than the ignored one ends the ignoring.
  EXPECT_EQ(state().ignored_version, std::nullopt);
  EXPECT_EQ(state().available_version, "1.36");

  now_unix += 8 * 86'400;
  // The server now names the running version, so the offer of 1.36 kept in the state has to go.
  server.route(kPrimary, {Reply{200, manifest("1.33", body)}});
  run_startup_check(settings, sender);
  EXPECT_EQ(of_type<app_event::NoUpdateAvailable>(events()).size(), 1u);
  EXPECT_EQ(state().available_version, std::nullopt);
}

TEST_F(UpdateEngine, StartupCheckRetriesFailedPassesAndPostsTheCachedOffer) {
  UpdateState s;
  s.available_version = "1.35";
  put_state(s);
  server.route(kPrimary, {Reply{500}});
  server.route(kFallback, {Reply{500}});
  run_startup_check(settings, sender);
  // Three passes, each posting the cached 1.35, so the user sees the known offer although the
  // server fails.
  EXPECT_EQ(of_type<app_event::UpdateAvailable>(events()).size(), 3u);
  // Three passes with three tries each. The pauses of 60 and 300 seconds lie between the passes
  // and are counted apart from the short waits between tries.
  EXPECT_EQ(server.hits(kPrimary), 9);
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 60s), 1);
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 300s), 1);
  // A failed check leaves last_check_unix unset; recording it would make the next start treat the
  // check as done.
  EXPECT_EQ(state(), s);
}

TEST_F(UpdateEngine, ManualCheckEndsWithAResultInTheGivenLanguage) {
  // Uses EXPECT and a default value because a lambda that returns something cannot use ASSERT.
  const auto finished = [&] {
    const auto all = of_type<app_event::UpdateCheckFinished>(events());
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? app_event::UpdateCheckFinished{} : all.back();
  };
  UpdateState s;
  // Both an ignored version and a running snooze are set, and the manual check must report the
  // offer in spite of them.
  s.ignored_version = "1.35";
  s.snooze_until_unix = kNow + 100;
  put_state(s);
  server.route(kPrimary, {Reply{200, manifest("1.35", body)}});
  run_manual_check(settings, sender, UiLanguage::EnUs);
  auto got = events();
  // The order matters: the offer arrives first and the result second, so the result marks the end
  // of the check.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<app_event::UpdateAvailable>(got[0]).offer.version, "1.35");
  const auto& done = std::get<app_event::UpdateCheckFinished>(got[1]);
  EXPECT_EQ(done.message, "");
  EXPECT_TRUE(done.manual);
  EXPECT_EQ(state().last_check_unix, kNow);

  server.route(kPrimary, {Reply{200, manifest("1.33", body)}});
  run_manual_check(settings, sender, UiLanguage::DeDe);
  // The removal of the offer comes before the result.
  got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<app_event::NoUpdateAvailable>(got[0]));
  const auto& latest = std::get<app_event::UpdateCheckFinished>(got[1]);
  // The expected text comes from the same table, so the test checks which language and key were
  // chosen, not the wording.
  EXPECT_EQ(latest.message, lookup_text(UiLanguage::DeDe, "updateLatest"));
  EXPECT_TRUE(latest.latest);
  EXPECT_EQ(state().ignored_version, std::nullopt);

  server.route(kPrimary, {Reply{500}});
  server.route(kFallback, {Reply{500}});
  run_manual_check(settings, sender, UiLanguage::EnUs);
  const auto failed = finished();
  // The prefix is in the chosen language, while the error chain follows untranslated, its parts
  // joined by colons.
  EXPECT_EQ(failed.message, std::string(lookup_text(UiLanguage::EnUs, "updateFailedPrefix")) +
                                "update manifest request failed after 3 attempts: update manifest returned error "
                                "status");
  EXPECT_FALSE(failed.latest);
}

// A package-managed program asks nothing, even with an offer on the server
// and an old last check; the manual check says where updates come from.
TEST_F(UpdateEngine, PackageManagedProgramLeavesUpdatesToThePackageManager) {
  settings.package_managed = true;
  server.route(kPrimary, {Reply{200, manifest("1.35", body)}});
  server.route(kFallback, {Reply{200, manifest("1.35", body)}});
  UpdateState s;
  // Thirty days without a check would make an ordinary program ask the server at once.
  s.last_check_unix = kNow - 30 * 86'400;
  s.available_version = "1.35";
  put_state(s);

  run_startup_check(settings, sender);
  // Not even NoUpdateAvailable is posted, unlike the startup check that answers from a recent
  // state.
  EXPECT_TRUE(events().empty());

  const std::string english(lookup_text(UiLanguage::EnUs, "updateFromPackageManager"));
  EXPECT_NE(english.find("package manager"), std::string::npos) << english;
  for (const auto language : kAllLanguages) {
    run_manual_check(settings, sender, language);
    const auto got = events();
    ASSERT_EQ(got.size(), 1u);
    const auto& done = std::get<app_event::UpdateCheckFinished>(got[0]);
    EXPECT_EQ(done.message, lookup_text(language, "updateFromPackageManager"));
    // Every language has its own text, none falls back to English.
    if (language != UiLanguage::EnUs) {
      EXPECT_NE(done.message, english) << language_code(language);
    }
    EXPECT_TRUE(done.manual);
    EXPECT_FALSE(done.latest);
  }
  EXPECT_EQ(server.hits(kPrimary), 0);
  EXPECT_EQ(server.hits(kFallback), 0);
  // The manual check does not record its time either, as no check took place.
  EXPECT_EQ(state(), s);
}

TEST_F(UpdateEngine, ReminderRecordsOnlySupportedChoices) {
  UpdateState s;
  s.ignored_version = "1.31";
  put_state(s);
  // Turns the single event into its failure text, where none means success. A missing event gives
  // "no event", so it cannot pass for a success.
  const auto result = [&] {
    const auto all = of_type<app_event::UpdateSuppressionFinished>(events());
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? std::optional<std::string>("no event") : all[0].failure;
  };
  run_reminder(settings, sender, SnoozeDays{30});
  EXPECT_EQ(result(), std::nullopt);
  // 30 days * 86,400 seconds = 2,592,000.
  EXPECT_EQ(state().snooze_until_unix, kNow + 2'592'000);
  // Snoozing leaves an earlier ignored version in place; choosing a version to ignore, further
  // down, does clear the snooze.
  EXPECT_EQ(state().ignored_version, "1.31");

  // Compares the raw text, so a refused choice may not rewrite the file even with equal content.
  const auto before = read_text(state_file());
  run_reminder(settings, sender, SnoozeDays{14});
  EXPECT_EQ(result(), "unsupported update suppression duration: 14 days");
  run_reminder(settings, sender, IgnoreVersion{"1.34"});
  EXPECT_EQ(result(), "ignored update version is invalid");
  EXPECT_EQ(read_text(state_file()), before);

  // A leading space does not make the version invalid, and the text is stored as given, space
  // included.
  run_reminder(settings, sender, IgnoreVersion{" 1.35"});
  EXPECT_EQ(result(), std::nullopt);
  EXPECT_EQ(state().ignored_version, " 1.35");
  EXPECT_EQ(state().snooze_until_unix, std::nullopt);
}

TEST_F(UpdateEngine, DownloadVerifiesAndRecordsThePendingExecutable) {
  server.route(kPrimary, {Reply{200, manifest("1.35", body)}});
  server.route(kPrimaryExe, {Reply{200, body}});
  UpdateState s;
  // Neither the snooze nor the ignored version may stop an install the user asks for, and both
  // must be gone afterwards.
  s.snooze_until_unix = kNow + 5;
  s.ignored_version = "1.35";
  put_state(s);
  run_install(settings, sender);
  const auto got = events();
  const auto progress = of_type<app_event::DownloadProgress>(got);
  // Two reports at least, so that there is movement to show; the counts may repeat but not fall,
  // and the last one equals the full size.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.back().downloaded, body.size());
  EXPECT_EQ(progress.back().total, body.size());
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].downloaded, progress[i - 1].downloaded);
  // The result has to be the last event, after the file is in place and recorded.
  ASSERT_TRUE(std::holds_alternative<app_event::UpdateDownloaded>(got.back()));
  EXPECT_EQ(std::get<app_event::UpdateDownloaded>(got.back()).version, "1.35");
  EXPECT_EQ(read_text(pending()), body);
  EXPECT_FALSE(std::filesystem::exists(download_temp()));
  EXPECT_NE(std::filesystem::status(pending()).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
  // Built from an empty state and compared as a whole, so a leftover snooze, ignored version or
  // unexpected signature would fail the test.
  UpdateState expected;
  expected.last_check_unix = kNow;
  expected.pending_version = "1.35";
  expected.pending_sha256 = digest_of(body);
  expected.pending_size_bytes = body.size();
  expected.available_version = "1.35";
  EXPECT_EQ(state(), expected);
  EXPECT_TRUE(pending_update_ready(pending(), state(), "").value());

  // Asked again, the verified file is reported without a download.
  run_install(settings, sender);
  const auto again = events();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(std::get<app_event::UpdateDownloaded>(again[0]).version, "1.35");
  // Both counts stay at 1: the second call asks for neither the executable nor the manifest.
  EXPECT_EQ(server.hits(kPrimaryExe), 1);
  EXPECT_EQ(server.hits(kPrimary), 1);
}

TEST_F(UpdateEngine, DownloadFaultsNeverLeaveAPendingFile) {
  std::string changed = body;
  // Flips one bit and keeps the length, so the size check passes and the digest has to catch it.
  changed[40'000] ^= 1;
  std::string not_elf = body;
  // Breaks the first byte of the ELF mark. The manifest in that row describes this very file, so
  // size and digest agree and the format check is what refuses it.
  not_elf[0] = 'M';
  struct Case {
    const char* name;
    Reply reply;
    std::string manifest_body;  // what the manifest describes
    const char* error;
  };
  // The two size rows fail at different points: a wrong Content-Length is refused before the body
  // is read, while the chunked reply announces no length and is found out by the bytes received.
  const std::vector<Case> cases = {
      {"error status", Reply{404, body}, body, "update exe returned error status"},
      {"announced length differs", Reply{200, body, false, body.size() + 1}, body,
       "update exe size mismatch before download: expected 70000, got 70001"},
      {"one byte longer", Reply{200, body + "x", true}, body, "update exe size mismatch: expected 70000, got 70001"},
      {"one byte changed", Reply{200, changed}, body, "update exe sha256 mismatch"},
      {"not an executable", Reply{200, not_elf}, not_elf, "downloaded update file is not a Linux executable"},
  };
  for (const auto& c : cases) {
    server.route(kPrimary, {Reply{200, manifest("1.35", c.manifest_body)}});
    server.route(kPrimaryExe, {c.reply});
    // The fallback fails in its own way, so the message expected below is the fallback's and not
    // that of the fault under test.
    server.route(kFallbackExe, {Reply{500}});
    run_install(settings, sender);
    const auto failures = of_type<app_event::UpdateInstallFailed>(events());
    ASSERT_EQ(failures.size(), 1u) << c.name;
    EXPECT_EQ(failures[0].message, "update exe download failed after 3 attempts: update exe returned error status")
        << c.name;
    // A wrong size, digest or format is retried like an error status: three tries before the
    // fallback.
    EXPECT_EQ(server.hits(kPrimaryExe), 3) << c.name;
    EXPECT_FALSE(std::filesystem::exists(pending())) << c.name;
    EXPECT_FALSE(std::filesystem::exists(download_temp())) << c.name;
    EXPECT_EQ(state().pending_version, std::nullopt) << c.name;

    // Without the fallback the primary's own failure is what the user reads.
    settings.fallback_executable_url.clear();
    run_install(settings, sender);
    const auto alone = of_type<app_event::UpdateInstallFailed>(events());
    ASSERT_EQ(alone.size(), 1u) << c.name;
    EXPECT_EQ(alone[0].message, std::string("update exe download failed after 3 attempts: ") + c.error) << c.name;
    // Restored because settings outlives the row and the next one starts with the fallback again.
    settings.fallback_executable_url = server.url(kFallbackExe);
  }
}

TEST_F(UpdateEngine, DownloadFallsBackToTheSecondUrlOnce) {
  server.route(kPrimary, {Reply{200, manifest("1.35", body)}});
  server.route(kPrimaryExe, {Reply{500}});
  // The fallback has tries of its own: it fails once and succeeds on the second, after three
  // failures at the primary.
  server.route(kFallbackExe, {Reply{500}, Reply{200, body}});
  run_install(settings, sender);
  EXPECT_EQ(of_type<app_event::UpdateDownloaded>(events()).size(), 1u);
  EXPECT_EQ(server.hits(kPrimaryExe), 3);
  EXPECT_EQ(server.hits(kFallbackExe), 2);

  // A manifest that names the fallback itself: that address is tried once.
  std::filesystem::remove(pending());
  std::filesystem::remove(state_file());
  server.route(kPrimary, {Reply{200, manifest("1.35", body, kFallbackExe)}});
  server.route(kFallbackExe, {Reply{500}});
  run_install(settings, sender);
  EXPECT_EQ(of_type<app_event::UpdateInstallFailed>(events()).size(), 1u);
  // Three requests and not six: the address is not given a second round as the fallback.
  EXPECT_EQ(server.hits(kFallbackExe), 3);
}

TEST_F(UpdateEngine, DownloadOfTheRunningVersionClearsTheOffer) {
  UpdateState s;
  s.available_version = "1.35";
  s.ignored_version = "1.31";
  put_state(s);
  // A leftover from an earlier attempt, which must be cleaned up even though nothing is downloaded
  // this time.
  write_text(download_temp(), "partial");
  server.route(kPrimary, {Reply{200, manifest("1.33", body)}});
  run_install(settings, sender);
  const auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<app_event::UpdateAlreadyLatest>(got[0]));
  // Only the time of the check remains; both the stored offer and the ignored version are cleared.
  UpdateState expected;
  expected.last_check_unix = kNow;
  EXPECT_EQ(state(), expected);
  EXPECT_FALSE(std::filesystem::exists(download_temp()));
  EXPECT_EQ(server.hits(kPrimaryExe), 0);
}

TEST_F(UpdateEngine, PendingFileIsReadyOnlyWithItsSizeAndDigest) {
  write_text(pending(), body);
  struct Case {
    std::optional<std::string> sha;
    std::optional<std::uint64_t> size;
    std::optional<bool> ready;  // none: an error
  };
  // Upper case and surrounding spaces must not matter when digests are compared. The cast to
  // unsigned char keeps toupper defined for negative char values.
  const std::string upper = [&] {
    std::string d = digest_of(body);
    for (auto& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return " " + d + " ";
  }();
  // A wrong or missing size or digest means "not ready", whereas text that cannot be a digest,
  // such as "abc", is an error.
  for (const auto& c : std::vector<Case>{{digest_of(body), body.size(), true},
                                         {upper, body.size(), true},
                                         {digest_of(body), body.size() - 1, false},
                                         {digest_of(body + "x"), body.size(), false},
                                         {std::nullopt, body.size(), false},
                                         {digest_of(body), std::nullopt, false},
                                         {"abc", body.size(), std::nullopt}}) {
    UpdateState s;
    s.pending_sha256 = c.sha;
    s.pending_size_bytes = c.size;
    auto ready = pending_update_ready(pending(), s, "");
    if (c.ready) {
      ASSERT_TRUE(ready) << c.sha.value_or("-");
      EXPECT_EQ(ready.value(), *c.ready) << c.sha.value_or("-");
    } else {
      ASSERT_FALSE(ready);
      EXPECT_EQ(ready.error().message(), "sha256 must be 64 hex characters");
    }
  }
  std::filesystem::remove(pending());
  UpdateState s;
  s.pending_sha256 = digest_of(body);
  s.pending_size_bytes = body.size();
  // A missing file is not ready, but it is no error either, even with a complete record.
  EXPECT_FALSE(pending_update_ready(pending(), s, "").value());
}

TEST_F(UpdateEngine, SignedBuildsAcceptOnlyDownloadsSignedByTheirKey) {
  const SigningKey release;
  const SigningKey stranger;
  const std::string other_body = fake_executable(70'000, 'y');
  struct Case {
    const char* name;
    bool key_set;
    std::optional<std::string> signature;  // none: no Signature member
    const char* error;                     // empty: accepted
  };
  // Failures show up at two stages. A missing signature already fails the manifest; one that is
  // present but wrong passes there and fails after the download. A build without a key accepts
  // either.
  const std::vector<Case> cases = {
      {"valid", true, release.sign(body), ""},
      {"valid with spaces", true, " " + release.sign(body) + " ", ""},
      {"another key's", true, stranger.sign(body),
       "update exe download failed after 3 attempts: update exe signature mismatch"},
      {"of other bytes", true, release.sign(other_body),
       "update exe download failed after 3 attempts: update exe signature mismatch"},
      {"one bit flipped", true,
       [&] {
         std::string bad = release.sign(body);
         // The new character is valid base64 as well, so the text still decodes, but to other
         // bytes, and verification has to refuse it.
         bad[10] = bad[10] == 'A' ? 'B' : 'A';
         return bad;
       }(),
       "update exe download failed after 3 attempts: update exe signature mismatch"},
      {"not base64", true, "not a signature",
       "update exe download failed after 3 attempts: update exe signature mismatch"},
      {"cut short", true, release.sign(body).substr(0, 44),
       "update exe download failed after 3 attempts: update exe signature mismatch"},
      {"missing", true, std::nullopt,
       "update manifest request failed after 3 attempts: update manifest signature is missing"},
      {"unsigned build, no signature", false, std::nullopt, ""},
      {"unsigned build ignores a bad signature", false, "not a signature", ""},
  };
  // With no second source, the messages below come from the primary's own failures.
  settings.fallback_executable_url.clear();
  settings.fallback_manifest_url.clear();
  for (const auto& c : cases) {
    // A verified file left by an accepted row would otherwise be reported again, and this row's
    // signature would go unread.
    std::filesystem::remove(pending());
    std::filesystem::remove(state_file());
    settings.public_key_pem = c.key_set ? release.public_pem() : "";
    server.route(kPrimary, {Reply{200, manifest("1.35", body, kPrimaryExe, c.signature)}});
    server.route(kPrimaryExe, {Reply{200, body}});
    run_install(settings, sender);
    const auto got = events();
    if (std::string_view(c.error).empty()) {
      ASSERT_EQ(of_type<app_event::UpdateDownloaded>(got).size(), 1u) << c.name;
      EXPECT_EQ(read_text(pending()), body) << c.name;
      // Ed25519 gives the same signature for the same key and bytes, so signing again yields the
      // expected text. The row with spaces shows that they are trimmed before storing. Without a
      // key no signature is kept.
      EXPECT_EQ(state().pending_signature, c.key_set ? std::optional<std::string>(release.sign(body)) : std::nullopt)
          << c.name;
      // What the download stored must pass the check made later, before the file is started.
      EXPECT_TRUE(pending_update_ready(pending(), state(), settings.public_key_pem).value()) << c.name;
    } else {
      const auto failures = of_type<app_event::UpdateInstallFailed>(got);
      ASSERT_EQ(failures.size(), 1u) << c.name;
      EXPECT_EQ(failures[0].message, c.error) << c.name;
      EXPECT_FALSE(std::filesystem::exists(pending())) << c.name;
      EXPECT_FALSE(std::filesystem::exists(download_temp())) << c.name;
      EXPECT_EQ(state().pending_version, std::nullopt) << c.name;
    }
  }

  // A key that is not an Ed25519 public key fails plainly rather than
  // passing every download.
  std::filesystem::remove(pending());
  std::filesystem::remove(state_file());
  // The frame looks like PEM, but the content is too short for any key.
  settings.public_key_pem = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  server.route(kPrimary, {Reply{200, manifest("1.35", body, kPrimaryExe, release.sign(body))}});
  server.route(kPrimaryExe, {Reply{200, body}});
  run_install(settings, sender);
  const auto failures = of_type<app_event::UpdateInstallFailed>(events());
  ASSERT_EQ(failures.size(), 1u);
  // Only the end is compared, as the context put in front of it is not the point here.
  EXPECT_TRUE(failures[0].message.ends_with("update public key is invalid: expected an Ed25519 public key in PEM"))
      << failures[0].message;
  EXPECT_FALSE(std::filesystem::exists(pending()));
}

// Whoever can change the waiting file can usually change the state file
// beside it: only the signature tells the two apart.
TEST_F(UpdateEngine, WaitingDownloadIsVerifiedAgainWithTheKey) {
  const SigningKey release;
  // Same size as body and a plausible executable, so neither the length nor the file format gives
  // it away.
  const std::string forged = fake_executable(70'000, 'z');
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> signature;
    std::string key;
    bool ready;
  };
  // The second row is the central one: a new file with an updated digest but the old signature. In
  // the third the signature fits the file but comes from another key. The last row shows that
  // without a key the digest and size decide alone.
  const std::vector<Case> cases = {
      {"signed file", body, release.sign(body), release.public_pem(), true},
      {"file replaced, digest updated", forged, release.sign(body), release.public_pem(), false},
      {"file and signature from another key", forged, SigningKey().sign(forged), release.public_pem(), false},
      {"no signature kept", body, std::nullopt, release.public_pem(), false},
      {"unsigned build", forged, std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    write_text(pending(), c.file);
    UpdateState s;
    s.pending_version = "1.35";
    // Digest and size follow the file in each row, so the outcome depends on the signature and the
    // key.
    s.pending_sha256 = digest_of(c.file);
    s.pending_size_bytes = c.file.size();
    s.pending_signature = c.signature;
    auto ready = pending_update_ready(pending(), s, c.key);
    // A signature that is missing or does not fit gives false and not an error, so the caller can
    // treat the file like any other unusable download.
    ASSERT_TRUE(ready) << c.name << ": " << ready.error().full_text();
    EXPECT_EQ(ready.value(), c.ready) << c.name;
  }
}

}  // namespace
}  // namespace quillbox
