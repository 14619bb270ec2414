#!/usr/bin/env bash
# Installs the Debian packages the build needs. Idempotent: when everything is
# present it only runs dpkg-query.
set -euo pipefail
# bash, zsh and fish: the client's completion scripts are tested in them.
pkgs=(g++ cmake ninja-build libyaml-dev nlohmann-json3-dev libboost-dev libgtest-dev libgmock-dev libbenchmark-dev tzdata curl
      bash zsh fish)
# clang 15 or later brings the libFuzzer targets (configure with
# CXX=clang++-16); optional. clang 14 lacks what std::source_location needs.
optional=(clang-16 libclang-rt-16-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
for p in "${optional[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "note: optional package $p is not installed"
done
