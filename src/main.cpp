// Quillbox: lets a phone type into this PC.
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "config/config_file.hpp"
#include "core/json.hpp"
#include "i18n/language.hpp"

int main() {
  using namespace quillbox;
  const auto path = default_config_path();
  std::error_code ec;
  const bool existed = std::filesystem::exists(path, ec);
  AppConfig config = load_config(path);
  if (!existed) {
    // First start: write the defaults so the file exists; a failure is not fatal.
    (void)save_config(path, config);
  }
  const auto language = resolveLanguage(config.language);
  std::cout << "Language: " << language_code(language) << '\n'
            << "Settings file: " << path.string() << '\n'
            << to_pretty_json(config.to_json()) << '\n';
  return 0;
}
