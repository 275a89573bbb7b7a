#!/usr/bin/env bash
# The JavaScript package and the web page: builds the WebAssembly module with
# emscripten, checks the package's size, runs the package's tests against
# the tool KORVEX_TOOL (default build-ci/korvex, which .ci/run builds before
# this) and the page's test in headless Chromium, whose screenshot goes to
# KORVEX_SCREENSHOT (default build-ci/web-page.png).
set -euo pipefail
cd "$(dirname "$0")/.."

# Chromium without its recommends: those are desktop services (printing,
# sound, a session bus) that a headless test has no use for, and most of its
# install time.
packages=(emscripten chromium fonts-dejavu-core)
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
.ci/install --no-install-recommends "${packages[@]}"

echo "== JavaScript: the WebAssembly module"
js/build.sh
(cd js && npm ci --no-audit --no-fund)

echo "== JavaScript: the package's size"
(cd js && npm pack --dry-run --json) | node -e '
  const [pack] = JSON.parse(require("fs").readFileSync(0, "utf8"));
  const wasm = pack.files.find((f) => f.path === "korvex.wasm");
  console.log(`korvex.wasm ${wasm.size} bytes, the package ${pack.unpackedSize} bytes unpacked, ${pack.size} packed`);
  if (wasm.size > 100 * 1024 || pack.unpackedSize > 150 * 1024) process.exit(1);'

echo "== JavaScript: the package's tests and declarations, then the page in Chromium"
export KORVEX_TOOL=${KORVEX_TOOL:-$PWD/build-ci/korvex}
export KORVEX_SCREENSHOT=${KORVEX_SCREENSHOT:-$PWD/build-ci/web-page.png}
(cd js && node --test test/korvex.test.js && npx tsc -p test && node --test test/page.test.js)
ls -l "$KORVEX_SCREENSHOT"
