#!/usr/bin/env bash
# Sets up this checkout from nothing: the Debian packages the build needs, a
# virtual environment in .venv with the build and test tools, and tolva built
# and installed into it. Safe to run again: it only redoes what has changed.
#   bash scripts/setup.sh          everything: runtime, report, Dask and test tools
#   bash scripts/setup.sh --demo   only what `tolva demo` needs (scripts/run.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
venv=$root/.venv

log() { printf 'setup: %s\n' "$*" >&2; }

mode=full
case "${1:-}" in
  --demo) mode=demo ;;
  "") ;;
  *) log "unknown option ${1} (the only one is --demo)"; exit 2 ;;
esac

# --- Python: 3.13 where the machine has it, else the newest 3.10+ --------------
pick_python() {
  local c
  if command -v pyenv >/dev/null 2>&1; then
    for c in "$(pyenv root)"/versions/3.13*/bin/python3.13; do
      [ -x "$c" ] && { echo "$c"; return; }
    done
  fi
  for c in python3.13 python3.14 python3.12 python3.11 python3.10 python3; do
    if command -v "$c" >/dev/null 2>&1 &&
       "$c" -c 'import sys, venv; sys.exit(sys.version_info < (3, 10))' 2>/dev/null; then
      command -v "$c"; return
    fi
  done
  log "no Python 3.10 or newer found"; exit 1
}

py=$(pick_python)

# --- Debian packages ----------------------------------------------------------
debs=(g++ libarmadillo-dev libopenblas-dev)
# Debian's own Python needs its headers and venv support as separate packages.
case "$py" in
  /usr/bin/*) v=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
              debs+=("python$v-dev" "python$v-venv") ;;
esac
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The tests drive the report's page to explore in a browser: Debian's Chromium.
if [ "$mode" = full ]; then
  debs+=(chromium)
fi
# The format check of scripts/test.sh uses clang-format where it is installed.
if [ "$mode" = full ] && ! dpkg-query -W -f='${Status}' clang-format 2>/dev/null | grep -q "install ok installed"; then
  if [ "$(id -u)" = 0 ]; then
    missing+=(clang-format)
  else
    log "clang-format is not installed: the C++ format check will be skipped (sudo apt-get install clang-format)"
  fi
fi
if ((${#missing[@]})); then
  if [ "$(id -u)" = 0 ]; then
    log "installing the Debian packages ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    log "missing Debian packages: ${missing[*]} (run as root, or: sudo apt-get install ${missing[*]})"
    exit 1
  fi
fi

if [ ! -x "$venv/bin/python" ]; then
  log "creating .venv with $py"
  "$py" -m venv "$venv"
fi
pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)

# --- build and test tools, redone only when their list changes ----------------
# The stamp names the set installed: the full set serves the demo too, and a
# checkout set up for the demo is topped up when the tests need the rest.
build_reqs=("scikit-build-core>=0.10" "nanobind>=3.1,<3.2" "cmake>=3.18" "ninja")
stamp=$venv/.tolva-deps
want=$(cat pyproject.toml scripts/setup.sh | sha256sum | cut -d' ' -f1)
have=$(cat "$stamp" 2>/dev/null || true)
if [ "$have" != "$want full" ] && [ "$have" != "$want $mode" ]; then
  if [ "$mode" = demo ]; then
    log "installing the build tools and what the demo needs (NumPy, pandas, pyarrow, matplotlib)"
  else
    log "installing the build tools, the runtime, report and Dask dependencies and the test tools"
  fi
  "${pip[@]}" install --upgrade pip
  "${pip[@]}" install "${build_reqs[@]}" 'tomli; python_version < "3.11"'
  # The dependencies and extras from pyproject, without building tolva yet:
  # the report extra lets `tolva demo` draw its figures; the full set adds the
  # Dask extra (the analysis on a cluster), the test tools and the docs' tools.
  "$venv/bin/python" - "$mode" > "$venv/.tolva-reqs.txt" <<'PY'
import sys
try:
    import tomllib
except ImportError:
    import tomli as tomllib
p = tomllib.load(open("pyproject.toml", "rb"))["project"]
extras = p["optional-dependencies"]
wanted = ["report"] if sys.argv[1] == "demo" else ["report", "dask", "test", "docs"]
print("\n".join(p["dependencies"] + [r for e in wanted for r in extras[e]]))
PY
  "${pip[@]}" install -r "$venv/.tolva-reqs.txt"
  echo "$want $mode" > "$stamp"
fi

# --- tolva itself (incremental: the CMake tree under build/ is kept) ----------
# pip says nothing while CMake and the compiler run, which takes minutes the
# first time: the build's log goes to a file and its steps are shown as they
# come, so that a long first build is seen to move.
log "building tolva: the C++ kernels and the two extension modules (a first build takes a few minutes)"
mkdir -p build
buildlog=build/setup-build.log
"$venv/bin/python" -m pip --disable-pip-version-check install -v --no-build-isolation --no-deps . >"$buildlog" 2>&1 &
pid=$!
shown=
while kill -0 "$pid" 2>/dev/null; do
  sleep 3
  last=$(grep -oE '\[[0-9]+/[0-9]+\] .*' "$buildlog" | tail -n 1 || true)
  if [ -n "$last" ] && [ "$last" != "$shown" ]; then
    # "[12/40] Building CXX object .../src/lib/door.cpp.o" -> "[12/40] door.cpp"
    what=$(printf '%s\n' "$last" | grep -oE '[^ /]+\.(cpp|pyi|so)' | tail -n 1 || true)
    [ -n "$what" ] || what=${last#*] }
    log "  step ${last%%]*}] ${what}"
    shown=$last
  fi
done
if ! wait "$pid"; then
  tail -n 40 "$buildlog" >&2
  log "building tolva failed; the whole log is in $buildlog"
  exit 1
fi
log "tolva is built and installed into .venv"
