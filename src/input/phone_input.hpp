#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input/phone_log_limit.hpp"
#include "platform/keyboard.hpp"

namespace quillbox {

// The keys that take the PC's text back to what a phone asks for.
struct Deletion {
  std::uint64_t presses = 0;  // Backspaces
  // Typed after the presses: what the phone kept of a cluster that a
  // Backspace removes whole.
  std::u32string retype;
};

// What the engine keeps for one phone between its frames. Belongs to that
// phone's connection; only one of its frames is carried out at a time.
struct PhoneInput {
  // The last characters typed for this phone since its last reset, for the
  // rules.
  std::u32string recent_text;
  // The characters dropped when they come next, after a line break or a rule.
  std::optional<std::u32string> pending_suppression;
  // The end of what the phone believes the PC holds, in the phone's own
  // UTF-16 units, so that its Backspace counts become the presses the PC's
  // text field needs.
  std::u16string sent_text;
  // For each unit of sent_text, whether it is on the PC: a dropped
  // punctuation mark, a fired rule's trigger and the rest of a cancelled
  // message are not.
  std::vector<bool> on_pc;
  // What it may still put into the PC's log this second.
  PhoneLogLimit log_limit;

  void remember_sent(char32_t c, bool reached_pc);
  void remember_sent(std::u32string_view text, bool reached_pc);
  // The last `characters` characters that reached the PC have been deleted
  // there by the engine itself.
  void forget_on_pc(std::size_t characters);
  void clear_sent();

  // Forgets the last `units` UTF-16 units of what this phone sent and says
  // how to delete on the PC what of them reached it, as a text field of the
  // toolkit `rule` deletes. Older text than what is kept counts one press
  // per unit.
  Deletion delete_sent(std::uint64_t units, BackspaceRule rule = BackspaceRule::Gtk);
};

}  // namespace quillbox
