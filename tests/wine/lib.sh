# What the wine tests share; sourced by them once they have set `limit`
# (seconds for any one wait) and defined fail(), which reports and exits.

wine="${WINE:-wine}"
wineserver="${WINESERVER:-$(command -v wineserver || echo /usr/lib/wine/wineserver)}"

pass() { echo "ok: $*"; }
fetch() { curl -sS --noproxy '*' "$@"; }

# Polls a condition until it holds or the limit passes.
waitFor() {  # description, command...
  local what="$1" deadline=$((SECONDS + limit))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "timed out waiting for $what"
    sleep 0.2
  done
}

# The page address at the end of the first line of a program's output.
addressOf() {  # output file
  local first
  first="$(sed -n 1p "$1")"
  first="${first##* }"
  echo "${first%$'\r'}"
}

# A fresh 64-bit prefix in the folder, made ready, for this shell and its
# children: no display, no desktop menu entries, no Mono or Gecko
# installers, and a UTF-8 locale, in whose encoding wine reads the Unix
# arguments. The prefix says it is Windows 10, as the systems the exe meets
# do (wine 8.0's own default is Windows 7).
startWine() {  # prefix folder
  export WINEPREFIX="$1" WINEDEBUG=-all WINEARCH=win64
  export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  export LC_ALL=C.UTF-8
  local start=$SECONDS
  timeout "$limit" "$wine" wineboot --init >/dev/null 2>&1 || fail "wineboot could not create the prefix"
  # reg has been seen to fail once, on a busy machine, right after the
  # prefix was made; it is asked again before the prefix is given up.
  local tries=0
  until timeout "$limit" "$wine" reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ "$tries" -lt 3 ] || fail "the prefix could not be made Windows 10"
    timeout "$limit" "$wineserver" -w || true
  done
  timeout "$limit" "$wineserver" -w || true
  echo "wine prefix ready in $((SECONDS - start)) s"
}
