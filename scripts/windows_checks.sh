#!/usr/bin/env bash
# The ASIO driver as a real Windows DLL: builds it with MinGW-w64 (32 and 64 bits) and checks
# each DLL's exports, imports and resources; then under Wine on a virtual display registers and
# unregisters it and compares the registry with the driver's layout, lets a Windows host create
# it through COM and call init without a device, and opens its control panel. The screenshot
# of the panel stays in build-win/artifacts/panel-<arch>.png. Exit 0 when every check passes,
# 1 when one fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-win
artifacts=$out/artifacts
mkdir -p "$artifacts"

failures=0
pass() { echo "  ok    $*"; }
fail() { echo "  FAIL  $*"; failures=$((failures + 1)); }
expect_eq() { # what, expected, actual
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: expected '$2', got '$3'"; fi
}

# ---- build ----
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
for arch in i686 x86_64; do
  cmake -S cmake/windows -B "$out/$arch" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows/mingw-$arch.cmake" >/dev/null
  cmake --build "$out/$arch" -j "$(nproc)"
done
dll32=$out/i686/TRV-3EASIO.DLL
dll64=$out/x86_64/TRV-3EASIO64.DLL

# The control panel as the DLLs carry it: dialog 101 with its styles, controls and the
# bitmap 102 picture, decompiled from each DLL's resource section.
expected_dialog='101 DIALOGEX 0, 0, 110, 140
STYLE 0x90c000c0
CAPTION "ASIO Control Panel"
FONT 8, "MS Sans Serif"
BEGIN
  DEFPUSHBUTTON "OK", 1, 15, 121, 35, 14, 0x50010001
  PUSHBUTTON "CANCEL", 2, 60, 121, 35, 14, 0x50010000
  CONTROL 102, -1, "STATIC", 0x5080180e, 24, 12, 55, 24, 0x20000, 0
  LTEXT "Bit-Depth :", -1, 12, 49, 40, 14, 0x50020200
  COMBOBOX 1001, 51, 49, 48, 100, 0x50210003
  LTEXT "Latency :", -1, 12, 79, 40, 14, 0x50020200
  COMBOBOX 1002, 51, 79, 48, 100, 0x50210003
END'

echo "the DLLs"
for dll in "$dll32" "$dll64"; do
  arch=$(basename "$(dirname "$dll")")
  file=$(basename "$dll")
  exports=$("$arch-w64-mingw32-objdump" -p "$dll" |
            sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
  expect_eq "$file exports" "DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer " "$exports"
  # A host loads the DLL alone: nothing of the MinGW runtime may be imported.
  runtime=$("$arch-w64-mingw32-objdump" -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p' |
            grep -iE '^(libgcc|libstdc|libwinpthread)' | tr '\n' ' ' || true)
  expect_eq "$file imports no MinGW runtime DLL" "" "$runtime"
  resources=$("$arch-w64-mingw32-windres" -i "$dll" -O rc)
  expect_eq "$file dialog 101" "$expected_dialog" "$(printf '%s\n' "$resources" | sed -n '/^101 DIALOGEX/,/^END/p')"
  if printf '%s\n' "$resources" | grep -q '^102 2 /\* RT_BITMAP \*/'; then pass "$file bitmap 102"; else fail "$file bitmap 102"; fi
done

# ---- Wine on a virtual display ----
# Wine runs a width only where its loader runs: a kernel without 32-bit support cannot start
# the 32-bit one, and the 32-bit DLL is then left to a machine that can.
widths=()
if [ -x /usr/lib/wine/wine ] && /usr/lib/wine/wine --version >/dev/null 2>&1; then widths+=(i686); fi
if [ -x /usr/lib/wine/wine64 ]; then widths+=(x86_64); fi
if [ ${#widths[@]} -eq 0 ]; then
  echo "no Wine loader runs on this machine: the Wine checks are skipped"
  exit $((failures > 0))
fi
for tool in Xvfb xwd xwdtopnm pnmcut pnmtopng; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing (packages xvfb, x11-apps, netpbm): the Wine checks cannot run"
    exit 1
  fi
done
for arch in i686 x86_64; do
  case " ${widths[*]} " in *" $arch "*) ;; *) echo "Wine cannot run $arch programs here: its checks are skipped" ;; esac
done

work=$(mktemp -d)
xvfb_pid=
host_pid=
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; fi
  for prefix in "$work"/*/prefix; do
    if [ -d "$prefix" ]; then WINEPREFIX=$prefix wineserver -k 2>/dev/null || true; fi
  done
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

clsid='{B6571DF9-8886-44F1-B3F6-7F56B816ED1F}'

for arch in "${widths[@]}"; do
  if [ "$arch" = i686 ]; then
    loader=/usr/lib/wine/wine; dll=$dll32; name="ASIO driver for VURO TRV-3E"; export WINEARCH=win32
  else
    loader=/usr/lib/wine/wine64; dll=$dll64; name="ASIO driver for VURO TRV-3E(64)"; export WINEARCH=win64
  fi
  export WINELOADER=$loader WINEPREFIX=$work/$arch/prefix
  mkdir -p "$work/$arch"
  # No Windows program may hang the checks: one left waiting on a dialog nobody closes ends here.
  win() { timeout 300 "$loader" "$@"; }
  echo "Wine, $arch: preparing a prefix"
  win wineboot --init >/dev/null 2>&1
  # Wine draws the caption itself, so the screenshot shows the title without a window manager.
  win reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
  wineserver -w

  # The DLL from two folders: a second registration from another path must replace the class.
  for place in a b; do
    mkdir -p "$work/$arch/$place"
    cp "$dll" "$out/$arch/asio_test_host.exe" "$work/$arch/$place/"
  done
  dll_a=$(win winepath.exe -w "$work/$arch/a/$(basename "$dll")" 2>/dev/null | tr -d '\r')
  dll_b=$(win winepath.exe -w "$work/$arch/b/$(basename "$dll")" 2>/dev/null | tr -d '\r')
  host=$work/$arch/a/asio_test_host.exe

  class_key="HKCR\\CLSID\\$clsid"
  asio_key="HKLM\\SOFTWARE\\ASIO\\$name"
  reg_value() { # key [value name; the default value without one]
    local which=(/ve)
    if [ $# -gt 1 ]; then which=(/v "$2"); fi
    win reg query "$1" "${which[@]}" 2>/dev/null | tr -d '\r' | sed -n 's/^    .*    REG_SZ    //p' | head -n 1
  }
  reg_exists() { win reg query "$1" >/dev/null 2>&1; }
  regsvr() { win regsvr32 /s "$@" >/dev/null 2>&1; }
  check_layout() { # registered DLL path
    local path
    path=$(printf '%s' "$1" | tr '[:upper:]' '[:lower:]')
    expect_eq "class key names the driver" "$name" "$(reg_value "$class_key")"
    expect_eq "InprocServer32 is the DLL's path in lower case" "$path" "$(reg_value "$class_key\\InprocServer32")"
    expect_eq "ThreadingModel" "Apartment" "$(reg_value "$class_key\\InprocServer32" ThreadingModel)"
    expect_eq "ASIO entry's CLSID" "$clsid" "$(reg_value "$asio_key" CLSID)"
    expect_eq "ASIO entry's Description" "$name" "$(reg_value "$asio_key" Description)"
  }

  echo "Wine, $arch: registration"
  if regsvr "$dll_a"; then pass "regsvr32 registers"; else fail "regsvr32 registers"; fi
  check_layout "$dll_a"
  # Marks that show which keys a second registration rewrites.
  win reg add "$class_key" /v Mark /d kept /f >/dev/null 2>&1
  win reg add "$asio_key" /v Mark /d stale /f >/dev/null 2>&1
  regsvr "$dll_a" || fail "regsvr32 registers a second time"
  expect_eq "again from the same path: the class key is left as it was" kept "$(reg_value "$class_key" Mark)"
  expect_eq "again from the same path: the ASIO entry is written anew" "" "$(reg_value "$asio_key" Mark)"
  regsvr "$dll_b" || fail "regsvr32 registers from another path"
  expect_eq "from another path: the class key is replaced" "" "$(reg_value "$class_key" Mark)"
  check_layout "$dll_b"
  if regsvr /u "$dll_b"; then pass "regsvr32 /u unregisters"; else fail "regsvr32 /u unregisters"; fi
  if reg_exists "$class_key"; then fail "unregistering removes the class key"; else pass "unregistering removes the class key"; fi
  if reg_exists "$asio_key"; then fail "unregistering removes the ASIO entry"; else pass "unregistering removes the ASIO entry"; fi
  if reg_exists 'HKLM\SOFTWARE\ASIO'; then pass "SOFTWARE\\ASIO stays for other drivers"; else fail "SOFTWARE\\ASIO stays for other drivers"; fi

  # Registration looks the module up by its own name: under another name it refuses, says so
  # in a message box and writes nothing.
  mkdir -p "$work/$arch/c"
  cp "$dll" "$work/$arch/c/renamed.dll"
  renamed=$(win winepath.exe -w "$work/$arch/c/renamed.dll" 2>/dev/null | tr -d '\r')
  for verb in Register Unregister; do
    flag=(); [ $verb = Unregister ] && flag=(/u)
    regsvr "${flag[@]}" "$renamed" &
    regsvr_pid=$!
    box=$(win "$host" message "$name" 2>/dev/null | tr -d '\r') || true
    if wait "$regsvr_pid"; then fail "$verb under another name fails"; else pass "$verb under another name fails"; fi
    expect_eq "$verb under another name: message box" "$verb Server failed ! (-101)" "$box"
  done
  if reg_exists "$class_key"; then fail "a refused registration writes nothing"; else pass "a refused registration writes nothing"; fi

  echo "Wine, $arch: a host creates the driver without a device"
  regsvr "$dll_a" || fail "regsvr32 registers for the host"
  if win "$host" init 2>/dev/null | tr -d '\r'; then pass "test host: init"; else fail "test host: init"; fi

  echo "Wine, $arch: the control panel"
  rm -f "$work/ready" "$work/done"
  win "$host" panel "$(win winepath.exe -w "$work/ready" 2>/dev/null | tr -d '\r')" \
                    "$(win winepath.exe -w "$work/done" 2>/dev/null | tr -d '\r')" >"$work/panel.log" 2>/dev/null &
  host_pid=$!
  for _ in $(seq 300); do [ -s "$work/ready" ] && break; sleep 0.1; done
  if [ -s "$work/ready" ]; then
    read -r x y w h < <(tr -d '\r' <"$work/ready")
    shot=$artifacts/panel-$arch.png
    if xwd -root -silent | xwdtopnm 2>/dev/null | pnmcut -left "$x" -top "$y" -width "$w" -height "$h" |
         pnmtopng >"$shot" 2>/dev/null && [ -s "$shot" ]; then
      pass "screenshot $shot (${w}x${h})"
    else
      fail "screenshot of the panel"
    fi
  fi
  touch "$work/done"
  if wait "$host_pid"; then host_ok=1; else host_ok=0; fi
  host_pid=
  tr -d '\r' <"$work/panel.log"
  if [ $host_ok = 1 ]; then pass "test host: panel"; else fail "test host: panel"; fi
  wineserver -k 2>/dev/null || true
done

if [ $failures -gt 0 ]; then
  echo "windows checks: $failures failed"
  exit 1
fi
echo "windows checks: all passed"
