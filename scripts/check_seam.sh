#!/bin/sh
# Fails when code outside src/platform/<os>/ includes a platform header or
# calls a platform API: portable code reaches the system only through the
# interfaces in src/platform/.
#
# Usage: scripts/check_seam.sh [source root]   (default: the src folder here)
set -u

root=${1:-$(dirname "$0")/../src}
cd "$root" || exit 2


headers='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]((gtk|gdk|gio|glib|X11|sys|net|netinet|arpa)/|glib|gio|unistd\.h|pthread\.h|poll\.h|ifaddrs\.h|fcntl\.h|webkit|libayatana|linux/|platform/(linux|windows|wayland)/)'
calls='getenv[[:space:]]*\([[:space:]]*"(LC_|XDG_|HOME)|\bpthread_|\bg_[a-z_]+[[:space:]]*\(|\bgtk_[a-z_]+[[:space:]]*\(|\bX[A-Z][A-Za-z]+[[:space:]]*\(|\bpoll[[:space:]]*\(|\bfsync[[:space:]]*\(|\bgetifaddrs[[:space:]]*\(|"/proc/|"/sys/'

status=0
for file in $(find . -path ./platform/linux -prune -o \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print | sed 's|^\./||' | sort); do
  found=$(grep -EnH "$headers" "$file"; grep -EnH "$calls" "$file")
  if [ -n "$found" ]; then
    printf '%s\n' "$found"
    status=1
  fi
done
if [ "$status" -ne 0 ]; then
  echo "platform code outside src/platform/linux (see the lines above)" >&2
fi
exit $status
