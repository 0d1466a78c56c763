#include "app/startup.hpp"

#include "i18n/text_tables.hpp"

namespace quillbox {

bool is_update_helper_mode(const std::vector<std::string>& arguments) {
  return !arguments.empty() && arguments.front() == kApplyUpdateSwitch;
}

Result<UpdateHelperArguments> parse_update_helper_arguments(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) return Error("missing update target exe path");
  if (arguments.size() < 3) return Error("missing update source exe path");
  if (arguments.size() > 3) return Error("unexpected update helper arguments");
  return UpdateHelperArguments{arguments[1], arguments[2]};
}

namespace {

struct FailureTexts {
  std::string_view prefix;
  std::string_view advice;
};

// In the order of the language list.
constexpr FailureTexts kFailureTexts[] = {
    {"程序启动失败：", "如果错误提到 WebKitGTK，请安装 WebKitGTK 运行库（libwebkit2gtk-4.1-0）后重试。"},
    {"程式啟動失敗：", "如果錯誤提到 WebKitGTK，請安裝 WebKitGTK 執行階段（libwebkit2gtk-4.1-0）後重試。"},
    {"The program failed to start: ",
     "If the error mentions WebKitGTK, install the WebKitGTK runtime (libwebkit2gtk-4.1-0) and try again."},
    {"プログラムの起動に失敗しました: ",
     "エラーに WebKitGTK が含まれる場合は、WebKitGTK ランタイム (libwebkit2gtk-4.1-0) "
     "をインストールして再試行してください。"},
    {"Das Programm konnte nicht gestartet werden: ",
     "Wenn der Fehler WebKitGTK erwähnt, installieren Sie die WebKitGTK-Laufzeit (libwebkit2gtk-4.1-0) und versuchen "
     "Sie es erneut."},
    {"El programa no pudo iniciarse: ",
     "Si el error menciona WebKitGTK, instale el entorno de ejecución de WebKitGTK (libwebkit2gtk-4.1-0) e inténtelo "
     "de nuevo."},
    {"Le programme n'a pas pu démarrer : ",
     "Si l'erreur mentionne WebKitGTK, installez l'environnement d'exécution WebKitGTK (libwebkit2gtk-4.1-0) puis "
     "réessayez."},
    {"Не удалось запустить программу: ",
     "Если в ошибке упоминается WebKitGTK, установите среду выполнения WebKitGTK (libwebkit2gtk-4.1-0) и повторите "
     "попытку."},
    {"프로그램을 시작하지 못했습니다: ",
     "오류에 WebKitGTK가 언급되면 WebKitGTK 런타임(libwebkit2gtk-4.1-0)을 설치한 뒤 다시 시도하세요."},
    {"Falha ao iniciar o programa: ",
     "Se o erro mencionar WebKitGTK, instale o runtime do WebKitGTK (libwebkit2gtk-4.1-0) e tente novamente."},
};
static_assert(std::size(kFailureTexts) == kAllLanguages.size());

}  // namespace

std::string startup_failure_title(UiLanguage language) {
  return std::string(lookup_text(language, "startupFailedTitle"));
}

std::string startup_failure_body(UiLanguage language, std::string_view message) {
  const auto& texts = kFailureTexts[static_cast<std::size_t>(language)];
  std::string body(texts.prefix);
  body += message;
  body += "\n\n";
  body += texts.advice;
  return body;
}

}  // namespace quillbox
