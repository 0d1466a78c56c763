// "New access key" from the settings page: a new key stored, every phone
// disconnected, the address and QR code showing the new key.

#include <gtest/gtest.h>

#include <string>

#include "core/file.hpp"
#include "desktop/page_commands.hpp"
#include "desktop/service_control.hpp"
#include "desktop/ui_state.hpp"
#include "fake_desktop.hpp"
#include "i18n/text_tables.hpp"
#include "support/link_phone.hpp"
#include "support/scoped_env.hpp"
#include "web/access_key.hpp"

namespace quillbox {
namespace {

using testing::DesktopTest;
using testing::free_loopback_port;

// The key is kept in the data folder, here a temporary one.
class AccessKeyCommandTest : public DesktopTest {
 protected:
  // Follows from data_home_ below: the key lies in a Quillbox folder under XDG_DATA_HOME.
  std::filesystem::path key_file() const { return dir_ / "data" / "Quillbox" / "access_key"; }
  // An unknown key gives an empty string instead of an error, so the tests also check that the
  // texts they compare with are not empty.
  static std::string text(const char* key) { return build_ui_text(UiLanguage::EnUs).value(key, std::string()); }

  // Set when the fixture is constructed, after the base class has made dir_ and before SetUp runs,
  // so no step of a test sees the user's real data folder.
  testing::ScopedEnv data_home_{"XDG_DATA_HOME", (dir_ / "data").c_str()};
};

constexpr const char* kNewKeyCommand = R"({"cmd":"new_access_key","payload":{}})";

TEST_F(AccessKeyCommandTest, ANewKeyDisconnectsEveryPhoneAndShowsTheNewAddress) {
  state_.settings().port = free_loopback_port();
  ASSERT_TRUE(start_web_service(state_).ok());
  // A copy is needed, since the command replaces the key held in the options.
  const auto old_key = state_.service.options.access_key;
  // Linked before the command, so there is an open connection for the new key to cut.
  testing::LinkPhone phone(state_.settings().port);
  ASSERT_TRUE(phone.link(old_key));

  command(WindowKind::Settings, kNewKeyCommand);

  const auto new_key = state_.service.options.access_key;
  EXPECT_NE(new_key, old_key);
  EXPECT_TRUE(is_access_key_text(new_key));
  // The file, the options and the address must all carry the same key, otherwise a restart would
  // bring back a different one.
  EXPECT_EQ(read_file(key_file()).value(), new_key);
  EXPECT_EQ(state_.service.server_url, "http://127.0.0.1:" + std::to_string(state_.settings().port) + "/#k=" + new_key);
  EXPECT_EQ(main_->last_state()["url"], state_.service.server_url);
  EXPECT_TRUE(state_.service.service_running);
  EXPECT_EQ(log_after_start(), text("newAccessKeyDone") + "\n");
  EXPECT_FALSE(text("newAccessKeyDone").empty());

  // An empty receive stands for the closed connection. The two phones below are new ones, so their
  // results depend on the key alone.
  EXPECT_EQ(phone.receive(), "") << "the phone with the old key is disconnected";
  testing::LinkPhone stale(state_.settings().port);
  EXPECT_FALSE(stale.link(old_key)) << "the old key opens no link";
  testing::LinkPhone fresh(state_.settings().port);
  EXPECT_TRUE(fresh.link(new_key));
}

TEST_F(AccessKeyCommandTest, AStoppedServiceOnlyGetsTheNewAddress) {
  const auto old_key = state_.service.options.access_key;
  command(WindowKind::Settings, kNewKeyCommand);
  EXPECT_NE(state_.service.options.access_key, old_key);
  // Making a key must not start a service that the user has not started; the address changes all
  // the same.
  EXPECT_FALSE(state_.service.web.has_run());
  EXPECT_NE(state_.service.server_url.find("/#k=" + state_.service.options.access_key), std::string::npos);
}

TEST_F(AccessKeyCommandTest, AKeyThatCannotBeStoredChangesNothing) {
  // A file where the key's folder should be: no key can be stored, also as root.
  std::filesystem::create_directories(dir_ / "data");
  // The folder's name is now taken by a plain file, so creating the folder fails whatever rights
  // the user has.
  testing::write_text(dir_ / "data" / "Quillbox", "");
  state_.settings().port = free_loopback_port();
  ASSERT_TRUE(start_web_service(state_).ok());
  const auto old_key = state_.service.options.access_key;
  const auto old_url = state_.service.server_url;
  const auto old_run = state_.service.web.run_id();
  command(WindowKind::Settings, kNewKeyCommand);
  EXPECT_EQ(state_.service.options.access_key, old_key);
  EXPECT_EQ(state_.service.server_url, old_url);
  // The same run id shows that the service was not restarted, which would have cut the links even
  // with the key unchanged.
  EXPECT_EQ(state_.service.web.run_id(), old_run) << "phones stay connected";
  EXPECT_TRUE(log_after_start().starts_with(text("newAccessKeyFailedPrefix"))) << log_after_start();
  EXPECT_FALSE(text("newAccessKeyFailedPrefix").empty());
}

// Without a key the address would lead a phone nowhere: the main window
// says why instead, with no QR code, until a new key can be stored.
TEST_F(AccessKeyCommandTest, NoKeyShowsWhyInPlaceOfTheAddress) {
  std::filesystem::create_directories(dir_ / "data");
  testing::write_text(dir_ / "data" / "Quillbox", "");
  // Loaded again now that the folder is blocked, which empties the key and records the reason in
  // key_failure. The address is refreshed afterwards because it is built from both.
  load_access_key(state_);
  refresh_server_url(state_);
  EXPECT_EQ(state_.service.options.access_key, "");
  EXPECT_FALSE(start_web_service(state_).ok());
  push_ui_state(state_);
  const auto shown = main_->last_state();
  const std::string prefix(host_message(UiLanguage::EnUs, MessageKey::access_key_missing_prefix));
  const auto url = shown["url"].get<std::string>();
  EXPECT_TRUE(url.starts_with(prefix + "failed to ")) << url;
  // The reason takes the place of the whole address, so no link with an empty key may appear in
  // it.
  EXPECT_EQ(url.find("#k="), std::string::npos) << url;
  EXPECT_EQ(shown["qrSvg"], "");
  EXPECT_EQ(log_after_start(), line(MessageKey::error_prefix, state_.service.key_failure));
  EXPECT_EQ(url, prefix + state_.service.key_failure);

  // With the blocking file gone the folder can be created, and the same command that makes a new
  // key also recovers from having none.
  std::filesystem::remove(dir_ / "data" / "Quillbox");
  command(WindowKind::Settings, kNewKeyCommand);
  push_ui_state(state_);
  const auto fixed = main_->last_state();
  EXPECT_EQ(fixed["url"],
            "http://127.0.0.1:" + std::to_string(state_.settings().port) + "/#k=" + state_.service.options.access_key);
  EXPECT_NE(fixed["qrSvg"].get<std::string>().find("<svg"), std::string::npos);
}

TEST_F(AccessKeyCommandTest, OnlyTheSettingsPageMakesANewKey) {
  const auto old_key = state_.service.options.access_key;
  command(WindowKind::Main, kNewKeyCommand);
  EXPECT_EQ(state_.service.options.access_key, old_key);
  // The refused command must leave no trace on disk either, so it has to be turned away before a
  // key is stored.
  EXPECT_FALSE(std::filesystem::exists(key_file()));
}

}  // namespace
}  // namespace quillbox
