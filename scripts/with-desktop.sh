#!/usr/bin/env bash
# with-desktop.sh CMD...
# Runs CMD inside a private headless desktop: fresh HOME and XDG folders, a
# private runtime folder (0700), Xvfb on a free display with a keyboard map
# that has F13 to F24 (scripts/desktop-keymap.xkb), a private session bus,
# openbox (WITH_WM=0 leaves it out), a private PulseAudio with a virtual
# 48 kHz stereo microphone, and an unlocked keyring. CMD's exit status passes
# through; everything started here is stopped on exit.
set -euo pipefail
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [ -z "${KIV_DESKTOP_INNER:-}" ] && [ -n "${ROOT:-}" ]; then rm -rf "$ROOT"; fi
  true
}
trap cleanup EXIT

if [ -z "${KIV_DESKTOP_INNER:-}" ]; then
  ROOT=$(mktemp -d /tmp/kiv-desktop.XXXXXX)
  export HOME=$ROOT/home XDG_RUNTIME_DIR=$ROOT/run XDG_DATA_HOME=$ROOT/data XDG_CONFIG_HOME=$ROOT/config \
         XDG_CACHE_HOME=$ROOT/cache
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
  # Without -noreset the server goes back to its built-in keyboard map each
  # time its last client leaves, and the map loaded below would last only
  # until then.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$ROOT/display" >"$ROOT/xvfb.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 400); do [ -s "$ROOT/display" ] && break; sleep 0.05; done
  if [ ! -s "$ROOT/display" ]; then echo "with-desktop: Xvfb did not start" >&2; cat "$ROOT/xvfb.log" >&2; exit 1; fi
  export DISPLAY=":$(head -1 "$ROOT/display")"
  if ! xkbcomp -w 0 "$(dirname "$0")/desktop-keymap.xkb" "$DISPLAY" >"$ROOT/xkbcomp.log" 2>&1; then
    echo "with-desktop: the keyboard map did not load" >&2; cat "$ROOT/xkbcomp.log" >&2; exit 1
  fi
  export KIV_DESKTOP_ROOT=$ROOT
  KIV_DESKTOP_INNER=1 dbus-run-session -- "$0" "$@"
  exit $?
fi

# The window manager: on a loaded machine it can take long to come up, or
# end before it manages the screen; then it is started again (three tries,
# up to a minute each).
if [ "${WITH_WM:-1}" = 1 ]; then
  wm_up=0
  for attempt in 1 2 3; do
    openbox --sm-disable >>"$XDG_RUNTIME_DIR/openbox.log" 2>&1 &
    wm=$!
    PIDS+=($wm)
    for _ in $(seq 1200); do
      if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then wm_up=1; break; fi
      kill -0 "$wm" 2>/dev/null || break
      sleep 0.05
    done
    [ "$wm_up" = 1 ] && break
    kill "$wm" 2>/dev/null || true
    wait "$wm" 2>/dev/null || true
    echo "with-desktop: the window manager did not come up (try $attempt)" >&2
  done
  if [ "$wm_up" != 1 ]; then cat "$XDG_RUNTIME_DIR/openbox.log" >&2; fi
fi

pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit=yes \
  --log-target=file:"$XDG_RUNTIME_DIR/pulse.log" \
  -L module-native-protocol-unix -L "module-null-sink sink_name=speaker" \
  -L "module-null-sink sink_name=micfeed rate=48000 channels=2" \
  -L "module-remap-source master=micfeed.monitor source_name=virtmic source_properties=device.description=VirtualMic" \
  >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 400); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl set-default-sink speaker >/dev/null 2>&1 || true
pactl set-default-source virtmic >/dev/null 2>&1 || true

printf %s "ci-keyring-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true

set +e
"$@"
status=$?
set -e
exit $status
