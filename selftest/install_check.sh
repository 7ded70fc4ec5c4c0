#!/bin/sh
# Installs a build into a temporary prefix and runs the installed programs as a user would:
# hook_chain with its default tool, hook_chain_contract with --tool pointing at the installed
# vesk. CONTRACT.md, which every failure names, must be installed beside them (share/doc). An
# installed suite must default to the vesk installed beside it, not to the build tree's (which
# may be gone): the first line of its report names the tool it runs. The build tree's vesk stays
# where it is, since other tests may be running it at the same time.
#
#   install_check.sh CMAKE BUILD_DIR
set -eu
cmake=$1
build=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/hook_chain_install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix/usr" >/dev/null
for program in hook_chain hook_chain_contract vesk; do
  [ -x "$prefix/usr/bin/$program" ] || {
    echo "install_check: $prefix/usr/bin/$program was not installed" >&2
    exit 1
  }
done
contract=$prefix/usr/share/doc/hook_chain/CONTRACT.md
grep -q '^### host-can-read-the-output$' "$contract" 2>/dev/null || {
  echo "install_check: $contract was not installed, or names no promise" >&2
  exit 1
}
"$prefix/usr/bin/hook_chain" >"$prefix/report.txt" || {
  cat "$prefix/report.txt"
  exit 1
}
first=$(head -n 1 "$prefix/report.txt")
[ "$first" = "running 7 cases against $prefix/usr/bin/vesk" ] || {
  echo "install_check: the installed suite did not default to $prefix/usr/bin/vesk: $first" >&2
  exit 1
}
# Without a vesk beside it, the installed suite falls back to the tool it was built against.
cp "$prefix/usr/bin/hook_chain" "$prefix/hook_chain"
"$prefix/hook_chain" --help | grep -qF "$build/vesk/vesk" || {
  echo "install_check: a suite without a vesk beside it does not name the built one" >&2
  exit 1
}
"$prefix/usr/bin/hook_chain_contract" --tool "$prefix/usr/bin/vesk"
