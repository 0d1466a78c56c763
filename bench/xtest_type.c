/* Types an ASCII file through XTest with the keys of the current keymap,
 * Shift around the second level, Return for a line break, and nothing else:
 * no pacing, no confirmation, one flush at the end. What the window takes
 * at that rate is the floor the typing benchmark compares with. */
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdio.h>

#include "typist.h"

int main(int argc, char **argv) {
  const unsigned char *text = NULL;
  size_t size = 0;
  Display *display = start_typist(argc, argv, "xtest_type", &text, &size);
  if (!display) return 1;
  int min = 0, max = 0, width = 0;
  XDisplayKeycodes(display, &min, &max);
  KeySym *map = XGetKeyboardMapping(display, (KeyCode)min, max - min + 1, &width);
  /* The key and level of each ASCII keysym, looked up once. */
  KeyCode code_of[128] = {0};
  int shifted[128] = {0};
  for (int level = 1; level >= 0; --level) {
    for (int code = min; code <= max; ++code) {
      KeySym sym = width > level ? map[(code - min) * width + level] : NoSymbol;
      if (sym < 128 && sym != NoSymbol) {
        code_of[sym] = (KeyCode)code;
        shifted[sym] = level;
      }
    }
  }
  XFree(map);
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  const KeyCode enter = XKeysymToKeycode(display, XK_Return);
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = text[i];
    const KeyCode code = c == '\n' ? enter : c < 128 ? code_of[c] : 0;
    if (!code) {
      fprintf(stderr, "xtest_type: no key for byte 0x%02X\n", c);
      return 3;
    }
    const int shift_it = c != '\n' && shifted[c];
    if (shift_it) XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (shift_it) XTestFakeKeyEvent(display, shift, False, CurrentTime);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
