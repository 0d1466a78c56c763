#include "web/phone_page.hpp"

#include <cctype>

#include "core/assets.hpp"
#include "core/file.hpp"
#include "core/script_json.hpp"
#include "core/text.hpp"
#include "i18n/text_tables.hpp"

namespace quillbox {
namespace {

// An empty `from` would be found at every position, so it is refused. The search resumes after the
// inserted text, so a replacement that contains `from` is not replaced again and the loop ends.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Serialisation of values that came from validated settings cannot fail,
// but a broken value must never break the page: fall back as the page
// expects.
std::string compact_or(const Json& value, std::string_view fallback) {
  try {
    // The strict handler throws on text that is not valid UTF-8, which is what leads to the
    // fallback; indent -1 keeps the output on one line.
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::string(fallback);
  }
}

// "&", "<" and ">" always; double quotes as well when asked. The page
// title must keep its quotes as typed.
std::string escape_html(std::string_view text, bool quotes) {
  // Each input character is looked at once, so the "&" of an entity just written is not escaped
  // again: "<b>" becomes "&lt;b&gt;".
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (quotes) {
          out += "&quot;";
          break;
        }
        // Without `quotes`, the double quote is copied like an ordinary character.
        [[fallthrough]];
      default: out += ch;
    }
  }
  return out;
}

}  // namespace

// Switching client-side rules off gives an empty array, not a missing value, so the callers can
// send the result as it is. The rules keep their configured order.
Json build_web_rules(const AppConfig& config) {
  Json rules = Json::array();
  if (!config.use_client_side_rules) return rules;
  for (const auto& rule : config.rules) {
    if (!rule.is_enabled || rule.type != ReplacementType::Text) continue;
    Json item = Json::object();
    item["trigger"] = rule.trigger;
    item["replacement"] = rule.replacement;
    item["suppressPunctuation"] = rule.suppress_punctuation;
    rules.push_back(std::move(item));
  }
  return rules;
}

Json build_shortcut_pad_json(const AppConfig& config) {
  Json pad = Json::object();
  pad["enabled"] = config.shortcut_pad_enabled;
  pad["rows"] = config.shortcut_pad_rows;
  pad["cols"] = config.shortcut_pad_cols;
  Json slots = Json::array();
  for (const auto& slot : config.shortcut_pad_slots) {
    Json item = Json::object();
    item["name"] = slot.name;
    item["shortcut"] = slot.shortcut;
    item["slotType"] = slot.slot_type;
    item["systemAction"] = slot.system_action;
    item["backgroundColor"] = slot.background_color;
    item["textColor"] = slot.text_color;
    slots.push_back(std::move(item));
  }
  pad["slots"] = std::move(slots);
  return pad;
}

std::string build_phone_css(const AppConfig& c) {
  // Placeholders are letters between braces with no spaces. The "33" after InputBorderFocus is
  // appended to the value as two alpha digits: "#00d9ff" becomes "#00d9ff33", the same colour at
  // 20 percent opacity, which needs a six-digit hex colour. The "!important" marks let these rules
  // win over ordinary declarations in the template.
  std::string css =
      "\n"
      "body { background: linear-gradient(135deg, {WebBgGradientStart} 0%, {WebBgGradientEnd} 100%) !important; }\n"
      ".input-box { background: {InputBg} !important; color: {InputText} !important; height: {WebInputHeight} "
      "!important; min-height: {WebInputHeight} !important; }\n"
      ".input-box:focus { border-color: {InputBorderFocus} !important; box-shadow: 0 0 20px {InputBorderFocus}33 "
      "!important; }\n"
      ".btn-clear { background: linear-gradient(135deg, {BtnClearBgStart}, {BtnClearBgEnd}) !important; color: "
      "{BtnClearText} !important; }\n"
      ".btn-clear:hover { box-shadow: 0 8px 25px {BtnClearShadow} !important; }\n"
      ".header h1 {\n"
      "    background: linear-gradient(90deg, {WebTitleGradientStart}, {WebTitleGradientEnd}) !important;\n"
      "    -webkit-background-clip: text !important;\n"
      "    background-clip: text !important;\n"
      "    -webkit-text-fill-color: transparent !important;\n"
      "}\n"
      ".header h1::before { background: {WebTitleBarColor} !important; }\n";
  // Values are substituted in one pass over the template, so a value that
  // happens to contain a placeholder name is not substituted again.
  const std::pair<std::string_view, const std::string*> values[] = {
      {"WebBgGradientStart", &c.web_bg_gradient_start},
      {"WebBgGradientEnd", &c.web_bg_gradient_end},
      {"InputBg", &c.input_bg},
      {"InputText", &c.input_text},
      {"WebInputHeight", &c.web_input_height},
      {"InputBorderFocus", &c.input_border_focus},
      {"BtnClearBgStart", &c.btn_clear_bg_start},
      {"BtnClearBgEnd", &c.btn_clear_bg_end},
      {"BtnClearText", &c.btn_clear_text},
      {"BtnClearShadow", &c.btn_clear_shadow},
      {"WebTitleGradientStart", &c.web_title_gradient_start},
      {"WebTitleGradientEnd", &c.web_title_gradient_end},
      {"WebTitleBarColor", &c.web_title_bar_color},
  };
  std::string out;
  out.reserve(css.size() + 256);
  std::size_t pos = 0;
  // Each round handles one opening brace, which is either a placeholder to substitute or a plain
  // CSS brace to copy. `pos` marks the first template character not yet written to `out`.
  while (pos < css.size()) {
    const auto open = css.find('{', pos);
    if (open == std::string::npos) break;
    std::size_t end = open + 1;
    while (end < css.size() && std::isalpha(static_cast<unsigned char>(css[end]))) ++end;
    const std::string* value = nullptr;
    // Both the closing brace and a known name are required. In "body { background" a space follows
    // the brace, so no name is read and `value` stays null.
    if (end < css.size() && css[end] == '}') {
      const std::string_view name(css.data() + open + 1, end - open - 1);
      for (const auto& [key, v] : values) {
        if (key == name) value = v;
      }
    }
    if (value) {
      out.append(css, pos, open - pos);
      out += *value;
      // Continues behind the closing brace in the template; the inserted value itself is in `out`
      // and is not scanned.
      pos = end + 1;
    } else {
      // Copies up to and including the brace and resumes right after it, so a placeholder further
      // inside the same CSS block is still found.
      out.append(css, pos, open + 1 - pos);
      pos = open + 1;
    }
  }
  // Whatever follows the last opening brace, or the last placeholder, is still to be copied.
  out.append(css, pos, std::string::npos);
  return out;
}

// The language is resolved once so that the button text, codes and text table all agree. A member
// added here reaches phones through config_update only; the page's start-up script is assembled
// separately in build_phone_page.
Json build_runtime_config(const AppConfig& config) {
  const auto language = resolve_language(config.language);
  Json out = Json::object();
  out["webTitle"] = config.web_title;
  out["webClearText"] = localize_clear_button_text(config.web_clear_text, language);
  out["showWebClearIcon"] = config.show_web_clear_icon;
  out["debounceMs"] = config.debounce_ms;
  out["rules"] = build_web_rules(config);
  out["css"] = build_phone_css(config);
  out["language"] = language_code(language);
  out["htmlLang"] = language_attributes(language).html_lang;
  out["uiText"] = build_ui_text(language);
  out["shortcutPad"] = build_shortcut_pad_json(config);
  return out;
}

std::string escape_title(std::string_view title) { return escape_html(title, false); }

std::string_view builtin_phone_page() { return embedded_asset("phone/index.html").value_or(std::string_view()); }

std::string_view program_icon() { return embedded_asset("icon/quillbox.ico").value_or(std::string_view()); }

std::string_view page_icon() { return embedded_asset("icon/quillbox-48.png").value_or(std::string_view()); }

std::string phone_page_template(const std::optional<std::filesystem::path>& override_dir, std::string* unused) {
  if (override_dir) {
    const auto file = *override_dir / "wwwroot" / "index.html";
    auto text = read_file(file, kPageOverrideLimit);
    if (text && is_valid_utf8(*text)) return std::move(text).value();
    std::error_code ec;
    if (unused && std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
      *unused = text ? "failed to read " + file.string() + ": not UTF-8" : text.error().full_text();
    }
  }
  return std::string(builtin_phone_page());
}

std::string build_phone_page(const AppConfig& config, std::string_view page_template) {
  const auto language = resolve_language(config.language);
  const auto& attributes = language_attributes(language);
  const auto title = escape_title(config.web_title);
  std::string page(page_template);

  // These replacements match the template literally, so a template that spells a marker
  // differently keeps its own text there. The title is already escaped and cannot close the
  // element it is put into.
  replace_all(page, "<title>Quillbox</title>", "<title>" + title + "</title>");
  replace_all(page, "<html lang=\"zh-CN\">", "<html lang=\"" + std::string(attributes.html_lang) + "\">");
  replace_all(page, "<h1>Quillbox</h1>", "<h1>" + title + "</h1>");
  // The same replacement for templates that carry this other title.
  replace_all(page, "<title>Rado vo DA</title>", "<title>" + title + "</title>");
  replace_all(page, "<h1>Rado vo DA</h1>", "<h1>" + title + "</h1>");

  // The page's own texts all come from the text table below; the page
  // writes them in when its script runs.
  std::string script = "<script>window.LANGUAGE = ";
  // The fallbacks are valid JavaScript literals of the expected kind, an empty string or an empty
  // object, so a value that fails to serialise still leaves a script that parses.
  script += json_for_script(compact_or(Json(attributes.code), "\"\""));
  script += "; window.HTML_LANG = ";
  script += json_for_script(compact_or(Json(attributes.html_lang), "\"\""));
  script += "; window.QUILLBOX_UI_TEXT = ";
  script += json_for_script(compact_or(build_ui_text(language), "{}"));
  script += "; window.WEB_CLEAR_TEXT = ";
  script += json_for_script(compact_or(Json(localize_clear_button_text(config.web_clear_text, language)), "\"\""));
  script += "; window.SHOW_WEB_CLEAR_ICON = ";
  // A boolean and a number need no quoting or escaping, so they are written directly.
  script += config.show_web_clear_icon ? "true" : "false";
  script += "; window.DEBOUNCE_MS = ";
  script += std::to_string(config.debounce_ms);
  script += "; window.NO_KEY_TEXT = ";
  Json no_key = Json::object();
  no_key["title"] = std::string(access_denied_title(language));
  no_key["message"] = std::string(access_denied_message(language));
  script += json_for_script(compact_or(no_key, "{}"));
  script += ";</script>";
  // The rules and the shortcut pad are not written into the page: anyone
  // may load it, and they reach a phone only over the encrypted link.
  script += "<script>";
  // Script elements without async or defer run in document order, so this library has run before
  // link.js starts. A missing asset leaves its element empty.
  script += embedded_asset("phone/vendor/node_modules/tweetnacl/nacl-fast.min.js").value_or(std::string_view());
  script += "</script><script>";
  script += embedded_asset("phone/link.js").value_or(std::string_view());
  script += "</script>";

  std::string style = "<style>\n" + build_phone_css(config) + "\n</style>\n";

  // Inserting at the end of the head puts the theme after the head's earlier styles and runs the
  // scripts before the body is parsed. A template without "</head>" is returned with neither
  // block.
  if (const auto head = page.find("</head>"); head != std::string::npos) {
    page.insert(head, style + script);
  }
  return page;
}

PhonePageCache::PhonePageCache(std::optional<std::filesystem::path> override_dir,
                               std::function<void(const std::string&)> report)
    : override_dir_(std::move(override_dir)), report_(std::move(report)) {
  if (override_dir_) override_file_ = *override_dir_ / "wwwroot" / "index.html";
}

// Nothing stands for "no override in use": none configured, no regular file there, or a failed
// query. The error_code overloads keep a file that vanishes between these calls from throwing.
std::optional<PhonePageCache::FileStamp> PhonePageCache::override_stamp() const {
  if (!override_file_) return std::nullopt;
  std::error_code error;
  if (!std::filesystem::is_regular_file(*override_file_, error)) return std::nullopt;
  FileStamp stamp;
  stamp.size = std::filesystem::file_size(*override_file_, error);
  if (error) return std::nullopt;
  stamp.written = std::filesystem::last_write_time(*override_file_, error);
  if (error) return std::nullopt;
  return stamp;
}

std::shared_ptr<const std::string> PhonePageCache::page(std::shared_ptr<const AppConfig> settings) {
  // Resolved on every request: "System" follows the environment.
  const auto language = resolve_language(settings->language);
  const auto stamp = override_stamp();
  {
    std::lock_guard lock(mutex_);
    if (built_ && built_->settings == settings && built_->language == language && built_->override_stamp == stamp) {
      return built_->page;
    }
  }
  // Built outside the lock, so that a worker serving the current page never
  // waits for another one's rebuild.
  auto built = std::make_shared<Built>();
  std::string unused;
  built->page =
      std::make_shared<const std::string>(build_phone_page(*settings, phone_page_template(override_dir_, &unused)));
  built->settings = std::move(settings);
  built->language = language;
  built->override_stamp = stamp;
  auto page = built->page;
  std::lock_guard lock(mutex_);
  built_ = std::move(built);
  if (unused != reported_) {
    reported_ = unused;
    if (report_ && !unused.empty()) report_("the phone page from wwwroot is not served: " + unused);
  }
  return page;
}

// Stands alone, with inline styles and no template, so it needs neither the settings nor the
// embedded assets. Title and message are escaped before they are joined into the markup.
std::string build_access_denied_page(UiLanguage language) {
  const auto title = escape_html(access_denied_title(language), true);
  const auto message = escape_html(access_denied_message(language), true);
  return "<!DOCTYPE html>\n<html lang=\"" + std::string(language_attributes(language).html_lang) +
         "\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         title +
         "</title>\n<style>body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
         "background:linear-gradient(135deg,#1a1a2e,#0f3460);color:#e8e8f0;font-family:system-ui,sans-serif;"
         "text-align:center;padding:24px;box-sizing:border-box}h1{font-size:1.4em;color:#00d9ff}"
         "p{line-height:1.5;max-width:28em}</style>\n</head>\n<body>\n<main>\n<h1>" +
         title + "</h1>\n<p>" + message + "</p>\n</main>\n</body>\n</html>\n";
}

}  // namespace quillbox
