#!/usr/bin/env bash
# Sets up this checkout from nothing: the Debian packages the build needs, a
# virtual environment in .venv with the build and test tools, and tolva built
# and installed into it. Safe to run again: it only redoes what has changed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
venv=$root/.venv

log() { printf 'setup: %s\n' "$*" >&2; }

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
# The format check of scripts/test.sh uses clang-format where it is installed.
if ! dpkg-query -W -f='${Status}' clang-format 2>/dev/null | grep -q "install ok installed"; then
  if [ "$(id -u)" = 0 ]; then
    missing+=(clang-format)
  else
    log "clang-format is not installed: the C++ format check will be skipped (sudo apt-get install clang-format)"
  fi
fi
if ((${#missing[@]})); then
  if [ "$(id -u)" = 0 ]; then
    log "installing ${missing[*]}"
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
build_reqs=("scikit-build-core>=0.10" "nanobind>=3.1,<3.2" "cmake>=3.18" "ninja")
stamp=$venv/.tolva-deps
want=$(cat pyproject.toml scripts/setup.sh | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  log "installing build and test dependencies"
  "${pip[@]}" install --upgrade pip
  "${pip[@]}" install "${build_reqs[@]}" 'tomli; python_version < "3.11"'
  # Runtime, report, dask and test dependencies from pyproject, without
  # building tolva yet (the report extra lets `tolva demo` draw its figures,
  # the dask extra runs the analysis on a cluster).
  "$venv/bin/python" - <<'PY' > "$venv/.tolva-reqs.txt"
try:
    import tomllib
except ImportError:
    import tomli as tomllib
p = tomllib.load(open("pyproject.toml", "rb"))["project"]
extras = p["optional-dependencies"]
print("\n".join(p["dependencies"] + extras["report"] + extras["dask"] + extras["test"]))
PY
  "${pip[@]}" install -r "$venv/.tolva-reqs.txt"
  echo "$want" > "$stamp"
fi

# --- tolva itself (incremental: the CMake tree under build/ is kept) ----------
log "building tolva"
"${pip[@]}" install --no-build-isolation --no-deps .
