#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "web/phone_page.hpp"
#include "web/request_handler.hpp"

namespace quillbox {
namespace {

namespace http = boost::beast::http;

constexpr const char* kKey = "AbCdEfGhIjKlMnOpQrStUv";

class RequestHandlerTest : public ::testing::Test {
 protected:
  RequestHandlerTest() {
    ::setenv("LANG", "en_US.UTF-8", 1);
    settings_.language = "en-US";
    settings_.web_title = "Desk";
  }

  RequestOutcome handle(http::verb method, const std::string& target,
                        const std::vector<std::pair<http::field, std::string>>& headers = {}) {
    HttpRequest request{method, target, 11};
    request.set(http::field::host, "pc.local:9999");
    for (const auto& [field, value] : headers) request.set(field, value);
    return handle_request(request, {kKey, settings_, [this] {
                                      return std::make_shared<const std::string>(
                                          build_phone_page(settings_, "<title>Quillbox</title></head>"));
                                    }});
  }

  AppConfig settings_ = AppConfig::defaults();
};

const std::pair<http::field, std::string> kUpgrade[] = {
    {http::field::connection, "Upgrade"},
    {http::field::upgrade, "websocket"},
    {http::field::sec_websocket_version, "13"},
    {http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ=="},
};

TEST_F(RequestHandlerTest, RoutesMethodsAndAccess) {
  const std::string key_query = std::string("?k=") + kKey;
  const std::string key_cookie = std::string("a=b; quillboxKey=") + kKey;
  const struct {
    http::verb method;
    std::string target;
    std::optional<std::string> cookie;
    unsigned status;
    bool sets_cookie;
  } cases[] = {
      {http::verb::get, "/" + key_query, std::nullopt, 200, true},
      {http::verb::get, "/index.html" + key_query, std::nullopt, 200, true},
      {http::verb::head, "/" + key_query, std::nullopt, 200, true},
      {http::verb::get, "/", key_cookie, 200, false},
      {http::verb::get, "/?x=1&k=" + std::string(kKey), std::nullopt, 200, true},
      {http::verb::get, "/", std::nullopt, 403, false},
      {http::verb::get, "/?k=wrong", std::nullopt, 403, false},
      {http::verb::get, "/?k=AbCdEfGhIjKlMnOpQrStUw", std::nullopt, 403, false},  // one letter off
      {http::verb::get, "/?k=", std::nullopt, 403, false},
      {http::verb::get, "/", std::string("quillboxKey=nope"), 403, false},
      {http::verb::get, "/", std::string("otherquillboxKey=") + kKey, 403, false},
      {http::verb::get, "/favicon.ico", std::nullopt, 200, false},  // no key needed
      {http::verb::head, "/favicon.ico", std::nullopt, 200, false},
      {http::verb::post, "/" + key_query, std::nullopt, 405, false},
      {http::verb::put, "/favicon.ico", std::nullopt, 405, false},
      {http::verb::get, "/app.js" + key_query, std::nullopt, 404, false},
      {http::verb::post, "/other", std::nullopt, 404, false},
      // Absolute form: routed by path and query; the authority plays no part.
      {http::verb::get, "http://pc.local:9999/" + key_query, std::nullopt, 200, true},
      {http::verb::get, "HTTP://pc.local:9999/index.html" + key_query, std::nullopt, 200, true},
      {http::verb::get, "http://pc.local:9999" + key_query, std::nullopt, 200, true},  // empty path is "/"
      {http::verb::get, "http://pc.local:9999", key_cookie, 200, false},
      {http::verb::get, "http://other.example/", std::nullopt, 403, false},
      {http::verb::get, "http://pc.local:9999/favicon.ico", std::nullopt, 200, false},
      {http::verb::get, "http://pc.local:9999/app.js" + key_query, std::nullopt, 404, false},
      {http::verb::post, "https://pc.local:9999/" + key_query, std::nullopt, 405, false},
      {http::verb::get, "http:/" + key_query, std::nullopt, 404, false},  // not a URI with an authority
      // The LAN guide is public and never hands out the key.
      {http::verb::get, "/help/lan", std::nullopt, 200, false},
      {http::verb::get, "/help/lan?lang=de-DE", std::nullopt, 200, false},
      {http::verb::head, "/help/lan", std::nullopt, 200, false},
      {http::verb::get, "/help/lan" + key_query, std::nullopt, 200, false},
      {http::verb::get, "/help/lan", key_cookie, 200, false},
      {http::verb::get, "http://127.0.0.1:9999/help/lan?lang=ko-KR", std::nullopt, 200, false},
      {http::verb::post, "/help/lan", std::nullopt, 405, false},
      {http::verb::get, "/help/lan/", std::nullopt, 404, false},
      {http::verb::get, "/help", std::nullopt, 404, false},
      {http::verb::get, "/help/lan.html", std::nullopt, 404, false},
      {http::verb::get, "/help/lan/../../index.html" + key_query, std::nullopt, 404, false},
      {http::verb::get, "/HELP/LAN", std::nullopt, 404, false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<http::field, std::string>> headers;
    if (c.cookie) headers.emplace_back(http::field::cookie, *c.cookie);
    auto outcome = handle(c.method, c.target, headers);
    const std::string label = std::string(http::to_string(c.method)) + " " + c.target + " " + c.cookie.value_or("");
    auto* response = std::get_if<HttpResponse>(&outcome);
    ASSERT_NE(response, nullptr) << label;
    EXPECT_EQ(response->result_int(), c.status) << label;
    EXPECT_EQ(response->count(http::field::set_cookie), c.sets_cookie ? 1u : 0u) << label;
    EXPECT_EQ((*response)[http::field::content_length], std::to_string(response->body().size())) << label;
    if (c.status == 404 || c.status == 405) {
      EXPECT_TRUE(response->body().empty()) << label;
    }
  }
}

TEST_F(RequestHandlerTest, AnswersCarryThePageTheIconOrTheRefusal) {
  auto page = std::get<HttpResponse>(handle(http::verb::get, std::string("/?k=") + kKey));
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(page[http::field::cache_control], "no-store");
  EXPECT_TRUE(page.body().starts_with("<title>Desk</title>")) << page.body().substr(0, 60);
  const std::string cookie(page[http::field::set_cookie]);
  EXPECT_TRUE(cookie.starts_with(std::string("quillboxKey=") + kKey + ";")) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

  auto denied = std::get<HttpResponse>(handle(http::verb::get, "/"));
  EXPECT_NE(denied.body().find("Scan the QR code on your PC"), std::string::npos);

  auto icon = std::get<HttpResponse>(handle(http::verb::get, "/favicon.ico"));
  EXPECT_EQ(icon[http::field::content_type], "image/x-icon");
  EXPECT_EQ(icon.body(), program_icon());
}

TEST_F(RequestHandlerTest, UpgradeNeedsTheKeyAndTheSameOrigin) {
  const struct {
    std::string target;
    std::optional<std::string> cookie;
    std::optional<std::string> origin;
    bool upgrades;
  } cases[] = {
      {std::string("/?k=") + kKey, std::nullopt, std::nullopt, true},
      {std::string("/?k=") + kKey, std::nullopt, "http://pc.local:9999", true},
      {"/", std::string("quillboxKey=") + kKey, "http://pc.local:9999", true},
      {std::string("/?k=") + kKey, std::nullopt, "http://evil.example", false},
      {std::string("/?k=") + kKey, std::nullopt, "https://pc.local:9999", false},
      {std::string("/?k=") + kKey, std::nullopt, "null", false},
      {"/", std::nullopt, std::nullopt, false},
      {"/?k=wrong", std::nullopt, "http://pc.local:9999", false},
      {std::string("http://pc.local:9999/?k=") + kKey, std::nullopt, "http://pc.local:9999", true},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<http::field, std::string>> headers(std::begin(kUpgrade), std::end(kUpgrade));
    if (c.cookie) headers.emplace_back(http::field::cookie, *c.cookie);
    if (c.origin) headers.emplace_back(http::field::origin, *c.origin);
    auto outcome = handle(http::verb::get, c.target, headers);
    const std::string label = c.target + " " + c.origin.value_or("(no origin)");
    EXPECT_EQ(std::holds_alternative<UpgradeToWebSocket>(outcome), c.upgrades) << label;
    if (auto* refused = std::get_if<HttpResponse>(&outcome)) {
      EXPECT_EQ(refused->result(), http::status::forbidden) << label;
      EXPECT_FALSE(refused->keep_alive()) << label;
    }
  }
  // The guide answers a handshake with the page, never with a socket.
  {
    std::vector<std::pair<http::field, std::string>> headers(std::begin(kUpgrade), std::end(kUpgrade));
    headers.emplace_back(http::field::origin, "http://pc.local:9999");
    auto guide = handle(http::verb::get, std::string("/help/lan?k=") + kKey, headers);
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(guide));
    EXPECT_EQ(std::get<HttpResponse>(guide).count(http::field::set_cookie), 0u);
  }
  // The handshake on another path is a page request.
  std::vector<std::pair<http::field, std::string>> headers(std::begin(kUpgrade), std::end(kUpgrade));
  auto elsewhere = handle(http::verb::get, std::string("/index.html?k=") + kKey, headers);
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(elsewhere));
  EXPECT_EQ(std::get<HttpResponse>(elsewhere).result(), http::status::ok);
}

TEST_F(RequestHandlerTest, LanGuideOpensInTheAskedOrTheSetLanguage) {
  const struct {
    std::string target;
    const char* setting;
    const char* root_tag;
  } cases[] = {
      {"/help/lan?lang=de-DE", "en-US", R"(<html lang="de" data-lang="de-DE">)"},
      {"/help/lan?lang=zh-tw", "en-US", R"(<html lang="zh-TW" data-lang="zh-TW">)"},
      {"/help/lan?x=1&lang=pt-BR", "ja-JP", R"(<html lang="pt-BR" data-lang="pt-BR">)"},
      {"/help/lan", "fr-FR", R"(<html lang="fr" data-lang="fr-FR">)"},
      {"/help/lan?lang=xx-XX", "ko-KR", R"(<html lang="ko" data-lang="ko-KR">)"},
      {"/help/lan?lang=%22%3E%3Cscript%3E", "ru-RU", R"(<html lang="ru" data-lang="ru-RU">)"},
      {"/help/lan?lang=", "zh-CN", R"(<html lang="zh-CN" data-lang="zh-CN">)"},
  };
  for (const auto& c : cases) {
    settings_.language = c.setting;
    auto guide = std::get<HttpResponse>(handle(http::verb::get, c.target));
    EXPECT_EQ(guide.result(), http::status::ok) << c.target;
    EXPECT_EQ(guide[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_FALSE(guide["Content-Security-Policy"].empty());
    EXPECT_NE(guide.body().find(c.root_tag), std::string::npos) << c.target << ": " << guide.body().substr(0, 120);
    EXPECT_NE(guide.body().find("'ko-KR': {"), std::string::npos) << "every language's texts ship with the page";
  }

  // Neither the query nor the cookie's key finds its way into the answer.
  auto guide = std::get<HttpResponse>(handle(http::verb::get, std::string("/help/lan?k=") + kKey,
                                             {{http::field::cookie, std::string("quillboxKey=") + kKey}}));
  EXPECT_EQ(guide.body().find(kKey), std::string::npos);
  for (const auto& field : guide) EXPECT_EQ(std::string(field.value()).find(kKey), std::string::npos);
}

}  // namespace
}  // namespace quillbox
