#!/usr/bin/env bash
# Installs the Debian packages a job needs, only those that are missing.
#   install-deps.sh demo   - what the demonstration needs (compiler, cmake, ninja)
#   install-deps.sh test   - everything the three test builds need
set -euo pipefail
what=${1:-test}

# CLI11 and nlohmann-json (header-only) for the kvw tool, in every build and the cross build.
packages=(cmake ninja-build g++ make libcli11-dev nlohmann-json3-dev)
if [ "$what" = test ]; then
  packages+=(clang libclang-rt-14-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
             libstorm-dev libsqlite3-dev libexpat1-dev pkgconf g++-mingw-w64-i686 wine wine32:i386 locales)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
if [ ${#missing[@]} -gt 0 ]; then
  for p in "${missing[@]}"; do
    if [[ "$p" == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
      $sudo dpkg --add-architecture i386
    fi
  done
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A locale whose decimal mark is a comma: the tests check that texts do not follow the host's locale.
if [ "$what" = test ] && ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  $sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8 || true
fi
