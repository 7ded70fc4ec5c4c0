#!/bin/sh
# Installs a build into a temporary prefix and builds a project of a few lines against it, as an
# implementer of a vesk would: find_package(hook_chain), a tool of its own (a small C program
# that runs the installed vesk, except that its hook-idle does nothing) and
# hook_chain_add_tests(TOOL ... EXPECT ...). Its ctest must list every case of both suites, as
# their --list names them, and run them all: the cases the tool fails pass as expected failures
# once the suites wrote them into the expectations file, and a case listed there that passes
# fails its test. One seed throughout, so the random histories are the same in every run.
#
#   install_package_check.sh CMAKE CTEST BUILD_DIR
set -eu
cmake=$1
ctest=$2
build=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/hook_chain_package-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "install_package_check: $*" >&2
  exit 1
}
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

sample=$work/sample
mkdir "$sample"
cat >"$sample/lazy_vesk.c" <<C
#include <string.h>
#include <unistd.h>
int main(int argc, char **argv) {
  (void)argc;
  if (argv[1] != 0 && strcmp(argv[1], "hook-idle") == 0) {
    return 0;
  }
  execv("$prefix/bin/vesk", argv);
  return 127;
}
C
cat >"$sample/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(sample LANGUAGES C)
enable_testing()
find_package(hook_chain 0.1 REQUIRED)
add_executable(lazy_vesk lazy_vesk.c)
hook_chain_add_tests(TOOL lazy_vesk EXPECT known-failures.txt PREFIX sample. ARGS --seed 1)
CMAKE
: >"$sample/known-failures.txt"
"$cmake" -S "$sample" -B "$sample/build" -D "CMAKE_PREFIX_PATH=$prefix" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "the sample project did not configure"; }
"$cmake" --build "$sample/build" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "the sample project did not build"; }

# Every case of both suites, and nothing else.
expected=$( ("$prefix/bin/hook_chain" --list | sed 's/^/sample.hook_chain./'
             "$prefix/bin/hook_chain_contract" --list | sed 's/^/sample.hook_chain_contract./') |
           sort)
listed=$(cd "$sample/build" && "$ctest" -N | sed -n 's/^ *Test *#[0-9]*: //p' | sort)
[ "$listed" = "$expected" ] || fail "ctest lists
$listed
instead of
$expected"

# Without expectations the lazy tool fails its tests; the suites write down which.
(cd "$sample/build" && "$ctest" -j2 >"$work/first.log" 2>&1) &&
  fail "the lazy tool passed every case"
tool=$sample/build/lazy_vesk
for suite in hook_chain hook_chain_contract; do
  status=0
  "$prefix/bin/$suite" --tool "$tool" --seed 1 --write-expect "$sample/known-failures.txt" \
    >"$work/$suite.log" 2>&1 || status=$?
  [ $status = 1 ] || { cat "$work/$suite.log"; fail "$suite exited $status against the lazy tool"; }
done
grep -q '^hook_chain\.hook_idle_sets_idle_ready  ' "$sample/known-failures.txt" ||
  fail "the expectations file names no idle case: $(cat "$sample/known-failures.txt")"

# With them, every test passes: the known failures as expected ones.
(cd "$sample/build" && "$ctest" -j2 --output-on-failure >"$work/second.log" 2>&1) ||
  { cat "$work/second.log"; fail "ctest failed with the expectations written"; }
grep -q "XFAIL  hook_idle_sets_idle_ready" "$sample/build/Testing/Temporary/LastTest.log" ||
  fail "the idle case did not run as an expected failure"

# A case that passes, listed as failing, fails its test, and only that one.
echo "hook_chain.hook_check_no_messages_returns_empty  believed broken" \
  >>"$sample/known-failures.txt"
(cd "$sample/build" && "$ctest" -j2 >"$work/third.log" 2>&1) &&
  fail "an unexpected pass went unnoticed"
failed=$(sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p' "$work/third.log")
[ "$failed" = "sample.hook_chain.hook_check_no_messages_returns_empty" ] ||
  { cat "$work/third.log"; fail "ctest failed $failed, not only the unexpected pass"; }
echo "install_package_check: $(echo "$listed" | wc -l) cases discovered and run from $prefix"
