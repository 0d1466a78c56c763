/*
 * Pins the exact text of two server messages: "type" leads, the payload follows, and no spaces
 * stand between the parts.
 */
#include <gtest/gtest.h>

#include "web/protocol.hpp"

namespace quillbox {
namespace {

TEST(ServerMessageTest, TypeComesFirstAndIsCompact) {
  EXPECT_EQ(rules_update_message(Json::array()), R"({"type":"rules_update","rules":[]})");
  Json config = Json::object();
  config["webTitle"] = "Q";
  EXPECT_EQ(config_update_message(config), R"({"type":"config_update","config":{"webTitle":"Q"}})");
}

}  // namespace
}  // namespace quillbox
