// The settings file as the program reads it at start: text that is UTF-8
// and reads as a record is normalised; anything else gives the defaults
// with the port it still names. A normalised record is normalised already,
// and written out and read back it is the same record.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "config/config_file.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz/fuzz_check.hpp"

using quillbox::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = quillbox::parse_config_text(text);
  if (!quillbox::is_valid_utf8(text) || !parsed) {
    if (const auto port = quillbox::rescue_port(text)) check(*port >= 1024, "a rescued port below 1024");
    return 0;
  }
  auto config = std::move(parsed).value();
  config.normalize();
  auto again = config;
  again.normalize();
  check(again == config, "normalising a normalised record changes it");
  auto read_back = quillbox::parse_config_text(quillbox::to_pretty_json(config.to_json()));
  check(read_back.ok(), "a written record does not read back");
  auto normalized = std::move(read_back).value();
  normalized.normalize();
  check(normalized == config, "a record reads back different from what was written");
  return 0;
}
