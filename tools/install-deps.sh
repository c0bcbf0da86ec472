#!/usr/bin/env bash
# Installs the Debian packages the build, the application and the tests need.
# Idempotent: packages already present are skipped without touching apt.
set -euo pipefail

PACKAGES=(
  g++ cmake make pkg-config clang-format
  libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth
  nlohmann-json3-dev libsimdjson-dev libcurl4-openssl-dev libasio-dev
  libsodium-dev libbrotli-dev libisal-dev zlib1g-dev libudev-dev libfmt-dev libspdlog-dev
  libcpp-httplib-dev libboost-dev libpq-dev postgresql postgresql-contrib
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  chromium nodejs npm brotli curl ca-certificates python3
  minisign openssl
  fonts-dejavu-core fonts-noto-color-emoji poppler-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# node and npm may come from outside Debian on a developer machine; keep those.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
