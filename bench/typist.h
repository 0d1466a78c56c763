/* What the benchmark's typists share: the file to type and the display. */
#pragma once
#include <X11/Xlib.h>
#include <stdio.h>

/* Reads the file named by the only argument and opens $DISPLAY; NULL, after
 * saying why, when either fails. */
static Display *start_typist(int argc, char **argv, const char *name, const unsigned char **text, size_t *size) {
  static unsigned char buffer[1 << 20];
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", name);
    return NULL;
  }
  FILE *file = fopen(argv[1], "rb");
  if (!file) {
    perror(argv[1]);
    return NULL;
  }
  *size = fread(buffer, 1, sizeof buffer, file);
  fclose(file);
  *text = buffer;
  Display *display = XOpenDisplay(NULL);
  if (!display) fprintf(stderr, "%s: cannot open the display\n", name);
  return display;
}
