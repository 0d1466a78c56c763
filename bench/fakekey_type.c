/* Types a UTF-8 file with libfakekey, one character after another, as
 * phone-to-desktop tools built on it do; the typing benchmark's peer. */
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fakekey/fakekey.h>
#include <stdio.h>

#include "typist.h"

int main(int argc, char **argv) {
  const unsigned char *text = NULL;
  size_t size = 0;
  Display *display = start_typist(argc, argv, "fakekey_type", &text, &size);
  if (!display) return 1;
  FakeKey *fk = fakekey_init(display);
  for (size_t i = 0; i < size;) {
    int length = 1;
    if (text[i] >= 0xF0) length = 4;
    else if (text[i] >= 0xE0) length = 3;
    else if (text[i] >= 0xC0) length = 2;
    if (text[i] == '\n') {
      fakekey_press_keysym(fk, XK_Return, 0);
    } else {
      fakekey_press(fk, text + i, length, 0);
    }
    fakekey_release(fk);
    i += (size_t)length;
  }
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
