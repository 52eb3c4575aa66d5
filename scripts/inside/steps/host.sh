# shellcheck shell=bash
# host.sh OPENCODE VERSION: the agent host that tests/documents/test_host.py runs, version VERSION
# from npm, installed once into the cache outside the checkout so that OPENCODE is its program,
# under a lock that other runs wait on; it finds ripgrep on PATH and downloads nothing at run time.
opencode=$1 version=$2
[ ! -x "$opencode" ] || exit 0
needs npm node
dir=${opencode%/node_modules/.bin/opencode}
partial=$dir.partial
mkdir -p "$(dirname "$dir")"
failure=$(
  exec 8>"$dir.lock"
  flock 8
  [ ! -x "$opencode" ] || exit 0
  rm -rf "$partial"
  mkdir -p "$partial"
  npm install --prefix "$partial" --cache "$partial/npm-cache" --no-audit --no-fund --no-update-notifier \
    --fetch-retries=1 "opencode-ai@$version" >"$partial/npm.log" 2>&1 ||
    { grep -m 3 'npm error' "$partial/npm.log"; exit 1; }
  rm -rf "$partial/npm-cache"
  # The package's own install step puts the binary of this machine in place;
  # newer npm releases skip it unless asked, and it is the same either way.
  node "$partial/node_modules/opencode-ai/postinstall.mjs" >>"$partial/npm.log" 2>&1 ||
    { tail -n 3 "$partial/npm.log"; exit 1; }
  [ "$("$partial/node_modules/.bin/opencode" --version)" = "$version" ] ||
    { echo "the agent host installed from npm is not version $version"; exit 1; }
  mv "$partial" "$dir"
) || { printf '%s\n' "$failure"; skip "the agent host (opencode $version) could not be installed from npm"; }
