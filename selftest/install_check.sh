#!/bin/sh
# Installs a build into a temporary prefix and runs the installed programs: hook_chain with the
# tool compiled into it, hook_chain_contract with --tool pointing at the installed vesk.
#
#   install_check.sh CMAKE BUILD_DIR
set -eu
cmake=$1
build=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/hook_chain_install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
for program in hook_chain hook_chain_contract vesk; do
  [ -x "$prefix/bin/$program" ] || {
    echo "install_check: $prefix/bin/$program was not installed" >&2
    exit 1
  }
done
"$prefix/bin/hook_chain"
"$prefix/bin/hook_chain_contract" --tool "$prefix/bin/vesk"
