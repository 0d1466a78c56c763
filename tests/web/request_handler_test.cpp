#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "web/phone_page.hpp"
#include "web/request_handler.hpp"

namespace quillbox {
namespace {

namespace http = boost::beast::http;

// GoogleTest makes a new fixture for each test, so a change to settings_ in one test does not
// reach the next.
class RequestHandlerTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so LANG is set again for every test instead of
  // relying on what ran before. The fixed language and title make the page's text predictable.
  RequestHandlerTest() {
    ::setenv("LANG", "en_US.UTF-8", 1);
    settings_.language = "en-US";
    settings_.web_title = "Desk";
  }

  // Runs one request through the handler. Headers are applied after Host with set, which replaces
  // a field of the same name, so a caller may override the host and a repeated field keeps its
  // last value.
  RequestOutcome handle(http::verb method, const std::string& target,
                        const std::vector<std::pair<http::field, std::string>>& headers = {}) {
    // Beast writes the HTTP version as a number: 11 is HTTP/1.1.
    HttpRequest request{method, target, 11};
    request.set(http::field::host, "pc.local:9999");
    for (const auto& [field, value] : headers) request.set(field, value);
    // The callback captures this and reads settings_ when it is called, so the fixture has to
    // outlive the call. The tiny template is enough to see the title being replaced.
    return handle_request(request, {settings_, [this] {
                                      return std::make_shared<const std::string>(
                                          build_phone_page(settings_, "<title>Quillbox</title></head>"));
                                    }});
  }

  AppConfig settings_ = AppConfig::defaults();
};

// The fields that make a GET a WebSocket handshake. Tests copy them into a vector and may add an
// Origin.
const std::pair<http::field, std::string> kUpgrade[] = {
    {http::field::connection, "Upgrade"},
    {http::field::upgrade, "websocket"},
    {http::field::sec_websocket_version, "13"},
    {http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ=="},
};

TEST_F(RequestHandlerTest, RoutesAndMethods) {
  // The page is served to anyone: a key in the query or a cookie changes nothing.
  const struct {
    http::verb method;
    std::string target;
    std::optional<std::string> cookie;
    unsigned status;
  } cases[] = {
      {http::verb::get, "/", std::nullopt, 200},
      {http::verb::get, "/index.html", std::nullopt, 200},
      {http::verb::head, "/", std::nullopt, 200},
      {http::verb::get, "/?k=anything", std::nullopt, 200},
      {http::verb::get, "/", std::string("quillboxKey=nope"), 200},
      {http::verb::get, "/favicon.ico", std::nullopt, 200},
      {http::verb::head, "/favicon.ico", std::nullopt, 200},
      {http::verb::get, "/icon.png", std::nullopt, 200},
      {http::verb::head, "/icon.png?v=2", std::nullopt, 200},
      {http::verb::post, "/icon.png", std::nullopt, 405},
      {http::verb::get, "/icon.png/", std::nullopt, 404},
      {http::verb::post, "/", std::nullopt, 405},
      {http::verb::put, "/favicon.ico", std::nullopt, 405},
      {http::verb::get, "/app.js", std::nullopt, 404},
      {http::verb::post, "/other", std::nullopt, 404},
      // Absolute form: routed by path; the authority plays no part.
      {http::verb::get, "http://pc.local:9999/", std::nullopt, 200},
      {http::verb::get, "HTTP://pc.local:9999/index.html", std::nullopt, 200},
      {http::verb::get, "http://pc.local:9999", std::nullopt, 200},  // empty path is "/"
      {http::verb::get, "http://pc.local:9999?x=1", std::nullopt, 200},
      {http::verb::get, "http://pc.local:9999/favicon.ico", std::nullopt, 200},
      {http::verb::get, "http://pc.local:9999/app.js", std::nullopt, 404},
      {http::verb::post, "https://pc.local:9999/", std::nullopt, 405},
      {http::verb::get, "http:/", std::nullopt, 404},  // not a URI with an authority
      // The LAN guide is public too.
      {http::verb::get, "/help/lan", std::nullopt, 200},
      {http::verb::get, "/help/lan?lang=de-DE", std::nullopt, 200},
      {http::verb::head, "/help/lan", std::nullopt, 200},
      {http::verb::get, "http://127.0.0.1:9999/help/lan?lang=ko-KR", std::nullopt, 200},
      {http::verb::post, "/help/lan", std::nullopt, 405},
      {http::verb::get, "/help/lan/", std::nullopt, 404},
      {http::verb::get, "/help", std::nullopt, 404},
      {http::verb::get, "/help/lan.html", std::nullopt, 404},
      {http::verb::get, "/help/lan/../../index.html", std::nullopt, 404},
      {http::verb::get, "/HELP/LAN", std::nullopt, 404},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<http::field, std::string>> headers;
    if (c.cookie) headers.emplace_back(http::field::cookie, *c.cookie);
    auto outcome = handle(c.method, c.target, headers);
    const std::string label = std::string(http::to_string(c.method)) + " " + c.target + " " + c.cookie.value_or("");
    auto* response = std::get_if<HttpResponse>(&outcome);
    ASSERT_NE(response, nullptr) << label;
    EXPECT_EQ(response->result_int(), c.status) << label;
    EXPECT_EQ(response->count(http::field::set_cookie), 0u) << label;
    EXPECT_EQ((*response)[http::field::content_length], std::to_string(response->body().size())) << label;
    if (c.status == 404 || c.status == 405) {
      EXPECT_TRUE(response->body().empty()) << label;
    }
  }
}

TEST_F(RequestHandlerTest, AnswersCarryThePageOrTheIcon) {
  // std::get throws if the outcome is not a response, and GoogleTest reports that as a failure.
  auto page = std::get<HttpResponse>(handle(http::verb::get, "/"));
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(page[http::field::cache_control], "no-store");
  // The template says "Quillbox", so finding "Desk" here shows that the configured title took its
  // place.
  EXPECT_TRUE(page.body().starts_with("<title>Desk</title>")) << page.body().substr(0, 60);

  auto icon = std::get<HttpResponse>(handle(http::verb::get, "/favicon.ico"));
  EXPECT_EQ(icon[http::field::content_type], "image/x-icon");
  EXPECT_EQ(icon.body(), program_icon());
}

// Every phone browser fetches the icon the page names: a few kilobytes of
// PNG, not the program's many-image icon file.
TEST_F(RequestHandlerTest, ThePageNamesASmallPngIcon) {
  const std::string page(builtin_phone_page());
  const auto link = page.find("<link rel=\"icon\"");
  ASSERT_NE(link, std::string::npos) << "the page names no icon";
  const auto tag = page.substr(link, page.find('>', link) - link);
  const auto attribute = [&tag](const std::string& name) {
    const auto at = tag.find(" " + name + "=\"");
    if (at == std::string::npos) return std::string();
    const auto begin = at + name.size() + 3;
    return tag.substr(begin, tag.find('"', begin) - begin);
  };
  EXPECT_EQ(attribute("type"), "image/png") << tag;

  auto answer = std::get<HttpResponse>(handle(http::verb::get, attribute("href")));
  ASSERT_EQ(answer.result_int(), 200u) << tag;
  EXPECT_EQ(answer[http::field::content_type], "image/png");
  EXPECT_EQ(answer[http::field::cache_control], "max-age=86400");
  const std::string_view png = answer.body();
  EXPECT_LE(png.size(), 8u * 1024) << "the icon is " << png.size() << " bytes";
  EXPECT_LT(png.size() * 20, program_icon().size());
  ASSERT_GE(png.size(), 24u);
  ASSERT_EQ(png.substr(0, 16), std::string_view("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  const auto be32 = [&png](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(png[at + i]);
    return value;
  };
  const auto width = be32(16);
  EXPECT_EQ(be32(20), width);
  EXPECT_GE(width, 32u);
  EXPECT_LE(width, 192u);
  EXPECT_EQ(attribute("sizes"), std::to_string(width) + "x" + std::to_string(width)) << tag;
}

// An Origin, when present, has to match the Host in scheme, name and port: with Host
// pc.local:9999, port 9998 or https is refused. A request without an Origin is let through.
TEST_F(RequestHandlerTest, UpgradeNeedsTheSameOrigin) {
  const struct {
    std::string target;
    std::optional<std::string> origin;
    bool upgrades;
  } cases[] = {
      {"/", std::nullopt, true},
      {"/", "http://pc.local:9999", true},
      {"/", "http://evil.example", false},
      {"/", "https://pc.local:9999", false},
      {"/", "null", false},
      {"/", "http://pc.local:9998", false},
      {"http://pc.local:9999/", "http://pc.local:9999", true},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<http::field, std::string>> headers(std::begin(kUpgrade), std::end(kUpgrade));
    if (c.origin) headers.emplace_back(http::field::origin, *c.origin);
    auto outcome = handle(http::verb::get, c.target, headers);
    const std::string label = c.target + " " + c.origin.value_or("(no origin)");
    EXPECT_EQ(std::holds_alternative<UpgradeToWebSocket>(outcome), c.upgrades) << label;
    // Entered only by the refused rows, since an upgrade holds no HttpResponse.
    if (auto* refused = std::get_if<HttpResponse>(&outcome)) {
      EXPECT_EQ(refused->result(), http::status::forbidden) << label;
      // The refusal also ends the connection, so no further request follows on it.
      EXPECT_FALSE(refused->keep_alive()) << label;
    }
  }
  // The guide answers a handshake with the page, never with a socket.
  {
    // The origin matches here, so the path alone decides that no upgrade happens.
    std::vector<std::pair<http::field, std::string>> headers(std::begin(kUpgrade), std::end(kUpgrade));
    headers.emplace_back(http::field::origin, "http://pc.local:9999");
    auto guide = handle(http::verb::get, "/help/lan", headers);
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(guide));
    EXPECT_EQ(std::get<HttpResponse>(guide).result(), http::status::ok);
  }
  // The handshake on another path is a page request.
  std::vector<std::pair<http::field, std::string>> headers(std::begin(kUpgrade), std::end(kUpgrade));
  auto elsewhere = handle(http::verb::get, "/index.html", headers);
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(elsewhere));
  EXPECT_EQ(std::get<HttpResponse>(elsewhere).result(), http::status::ok);
}

// The lang parameter is matched without regard to case ("zh-tw" gives "zh-TW") and wins over the
// setting. An unknown, empty or markup-bearing value falls back to the setting and is not copied
// into the root tag.
TEST_F(RequestHandlerTest, LanGuideOpensInTheAskedOrTheSetLanguage) {
  const struct {
    std::string target;
    const char* setting;
    // The lang attribute drops the region for German, French, Korean and Russian but keeps it for
    // Chinese and Portuguese, while data-lang holds the full code.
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
    // Takes effect at once, because handle passes settings_ anew with each request.
    settings_.language = c.setting;
    auto guide = std::get<HttpResponse>(handle(http::verb::get, c.target));
    EXPECT_EQ(guide.result(), http::status::ok) << c.target;
    EXPECT_EQ(guide[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_FALSE(guide["Content-Security-Policy"].empty());
    EXPECT_NE(guide.body().find(c.root_tag), std::string::npos) << c.target << ": " << guide.body().substr(0, 120);
    // Looks for the Korean table in every row, whichever language the page opens in.
    EXPECT_NE(guide.body().find("'ko-KR': {"), std::string::npos) << "every language's texts ship with the page";
  }
}

}  // namespace
}  // namespace quillbox
