#!/bin/sh
# The seam check: each kind of platform contact outside src/platform/linux
# fails it; the same lines inside src/platform/linux, and portable code, pass.
set -u
check=${1:?path of check_seam.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

run() {  # expected-status file-path line
  rm -rf "$work/src" && mkdir -p "$work/src/$(dirname "$2")"
  printf '%s\n' "$3" > "$work/src/$2"
  sh "$check" "$work/src" > /dev/null 2>&1
  got=$?
  if [ "$got" -ne "$1" ]; then
    echo "expected $1, got $got: $2: $3"
    failures=$((failures + 1))
  fi
}

while IFS= read -r line; do
  [ -z "$line" ] && continue
  run 1 core/bad.cpp "$line"
  run 1 desktop/bad.hpp "$line"
  run 0 platform/linux/fine.cpp "$line"
done <<'LINES'
#include <gtk/gtk.h>
#include <gio/gio.h>
#include <glib.h>
#include <glib-unix.h>
#include <X11/Xlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <pthread.h>
#include <poll.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <webkit2/webkit2.h>
#include <libayatana-appindicator/app-indicator.h>
#include "linux/tray.hpp"
  # include "platform/linux/tray.hpp"
const char* home = std::getenv("HOME");
const char* lang = getenv("LC_ALL");
auto data = std::getenv( "XDG_DATA_HOME");
pthread_setname_np(self, name);
g_idle_add(callback, data);
gtk_widget_show(window);
XOpenDisplay(nullptr);
poll(&fd, 1, 0);
::fsync(fd);
getifaddrs(&list);
read_file("/proc/self/exe");
read_file("/sys/class/net");
LINES

for line in '#include "platform/keyboard.hpp"' '#include <string>' 'const char* port = std::getenv("QUILLBOX_PORT");' \
  'flag_count(x);' 'Xvalue = 1;' 'auto text = "poll results";'; do
  run 0 core/fine.cpp "$line"
done
run 1 web/http_server.cpp '#include <poll.h>'

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
