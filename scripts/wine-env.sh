# Sourced by the Wine test scripts: a private Xvfb display and a private Wine prefix, started once
# and torn down by wine_stop (only what this script started).
#
#   source scripts/wine-env.sh; wine_start build/windows; ...; wine_stop

wine_start() {
  local build_dir=$1
  export WINEPREFIX="$(cd "$build_dir" && pwd)/wineprefix"
  export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  local fdfile
  fdfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$fdfile" >/dev/null 2>&1 &
  KESTRIN_XVFB_PID=$!
  for _ in $(seq 1 100); do [ -s "$fdfile" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n 1 "$fdfile")"
  rm -f "$fdfile"
  # The stamp names the prefix settings below; a prefix made with other settings is made anew.
  if [ ! -f "$WINEPREFIX/.kestrin-ready-5" ]; then
    rm -rf "$WINEPREFIX"
    timeout 300 wineboot -i </dev/null >/dev/null 2>&1 || true
    timeout 120 wineserver -w || true
    local reg
    reg=$(mktemp --suffix=.reg)
    cat >"$reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"

[HKEY_CURRENT_USER\Software\Wine\Explorer]
"Desktop"="shell"

[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]
"shell"="1600x1000"

; The Control Center asks for Microsoft YaHei; the nearest free font with Chinese characters.
; (Window captions stay in Wine's own Tahoma, without Chinese characters.)
[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes]
"Microsoft YaHei"="WenQuanYi Micro Hei"

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000
REG
    timeout 60 wine regedit /S "$reg" </dev/null >/dev/null 2>&1 || true
    timeout 60 wineserver -w || true
    rm -f "$reg"
    touch "$WINEPREFIX/.kestrin-ready-5"
  fi
  # Start Wine's background processes detached from our output, so no caller waits on them.
  wineserver -p </dev/null >/dev/null 2>&1
  timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

wine_stop() {
  [ -n "${WINEPREFIX:-}" ] && timeout 30 wineserver -k >/dev/null 2>&1 || true
  if [ -n "${KESTRIN_XVFB_PID:-}" ]; then
    kill "$KESTRIN_XVFB_PID" 2>/dev/null || true
    wait "$KESTRIN_XVFB_PID" 2>/dev/null || true
  fi
}
