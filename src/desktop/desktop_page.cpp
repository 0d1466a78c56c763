/*
 * Writes the page's first texts, in the given language, into its HTML as a script, so the page can
 * show them before any state is pushed.
 */
#include "desktop/desktop_page.hpp"

#include "core/json.hpp"
#include "core/script_json.hpp"
#include "i18n/text_tables.hpp"

namespace quillbox {

std::string desktop_page_html(std::string_view page, UiLanguage language) {
  const auto& attributes = language_attributes(language);
  Json texts = Json::object();
  texts["language"] = attributes.code;
  texts["htmlLang"] = attributes.html_lang;
  texts["appTitle"] = attributes.app_title;
  texts["uiText"] = build_ui_text(language);
  texts["statusMessage"] = status_stopped_text(language);
  texts["logText"] = log_initial_text(language);
  texts["foregroundWindow"] = foreground_detecting_text(language);
  // Input stays locked until the first phone text arrives.
  texts["protectionLocked"] = true;
  // Inside a script element a literal "</script>" in a text would end the script early, so the
  // JSON goes through json_for_script() first.
  const auto script = "<script>window.QUILLBOX_PAGE_TEXT = " + json_for_script(to_compact_json(texts)) + ";</script>";

  std::string html(page);
  // A page without "</head>" is returned unchanged.
  if (const auto head = html.find("</head>"); head != std::string::npos) html.insert(head, script);
  return html;
}

}  // namespace quillbox
