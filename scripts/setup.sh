#!/usr/bin/env bash
# Installs every Debian package the project needs (npm for the web
# console's build among them) and the npm test emulators; does nothing when
# all are present. Runs as root (or through
# sudo) with no standard input.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

mapfile -t wanted < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$here/packages.txt" | awk '{print $1}')

missing=()
for p in "${wanted[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)"
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

as_root=()
if [[ "$(id -u)" != 0 ]]; then
  as_root=(sudo -n)
fi
export DEBIAN_FRONTEND=noninteractive

if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}"
  "${as_root[@]}" apt-get update -q </dev/null
  # The test servers (memcached, the swift servers) are started by the tests
  # themselves: the install must not leave their services running.
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [[ ! -e "$policy" ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null
    "${as_root[@]}" chmod 755 "$policy"
    made_policy=1
  fi
  "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
  if ((made_policy)); then "${as_root[@]}" rm -f "$policy"; fi
fi

# npm itself: Debian's nodejs comes without it, a nodejs that bundles npm
# needs nothing more.
ensure_npm() {
  if ! command -v npm >/dev/null 2>&1; then
    "${as_root[@]}" apt-get update -q </dev/null
    "${as_root[@]}" apt-get install -y -q --no-install-recommends npm </dev/null
  fi
}

# The web console's build runs npm ci and Vite (browser/CMakeLists.txt).
ensure_npm

# npm_tool <command> <package> <version>: a global npm package, installed
# unless the command already reports that version.
npm_tool() {
  if [[ "$("$1" --version 2>/dev/null || true)" != "$3" ]]; then
    echo "setup: installing $2@$3"
    "${as_root[@]}" npm install --global --no-audit --no-fund "$2@$3" </dev/null
  fi
}

# npm's S3 emulator, an upstream provider of the end-to-end tests beside
# moto_server; they find it on the PATH.
npm_tool s3rver s3rver 3.7.1
# npm's Azure Blob Storage emulator, the storage account of the Azure
# gateway's tests.
npm_tool azurite-blob azurite 3.37.0
