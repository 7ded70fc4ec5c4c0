# Test tiers and hang guards. Every test carries a CTest label naming its tier, so that each
# tier runs apart (ctest -L <tier>):
#   fast       unit tests, the cases of both suites, the runner's and vesk's end-to-end tests
#   catalogue  the fault catalogues: every faulty or odd tool against the suite that must judge it
#   stress     many processes racing, floods, storms
#   history    the history explorer's own tests and the history proof
#   install    the suites installed into a prefix and run from there
#   browser    the conformance page in headless Chromium (skipped where none can be driven)
# and a TIMEOUT that only stops a hung test: no verdict depends on one. One factor scales every
# guard, CTest's and those inside the tests alike: HOOK_CHAIN_TIME_SCALE (a whole number, 1 by
# default), taken from the environment when first configured; a crowded machine raises it.
set(HOOK_CHAIN_TIME_SCALE "$ENV{HOOK_CHAIN_TIME_SCALE}" CACHE STRING
    "Factor (1 to 100) by which every hang guard of the tests is multiplied")
if(HOOK_CHAIN_TIME_SCALE STREQUAL "")
  set_property(CACHE HOOK_CHAIN_TIME_SCALE PROPERTY VALUE 1)
endif()
if(NOT HOOK_CHAIN_TIME_SCALE MATCHES "^[1-9][0-9]?$|^100$")
  message(FATAL_ERROR "HOOK_CHAIN_TIME_SCALE is \"${HOOK_CHAIN_TIME_SCALE}\": give a whole "
                      "number from 1 to 100")
endif()

set(HOOK_CHAIN_TIERS fast catalogue stress history install browser)

# hook_chain_tier(<out-var> <tier> <guard seconds>)
# Sets <out-var> to the test properties of a test in <tier> whose hang guard, before scaling, is
# <guard seconds>: its label, its scaled TIMEOUT and the factor in its environment, so that the
# guards inside the test scale alike; and the guard as its COST, so that a first run in a fresh
# build (no timings kept yet) starts the long tests first instead of ending on one of them. For
# add_test's set_tests_properties and for gtest_discover_tests(... PROPERTIES ${<out-var>}).
function(hook_chain_tier out tier guard)
  if(NOT tier IN_LIST HOOK_CHAIN_TIERS)
    message(FATAL_ERROR "hook_chain_tier: ${tier} is none of ${HOOK_CHAIN_TIERS}")
  endif()
  math(EXPR timeout "${guard} * ${HOOK_CHAIN_TIME_SCALE}")
  set(${out} LABELS ${tier} TIMEOUT ${timeout} COST ${guard}
             ENVIRONMENT HOOK_CHAIN_TIME_SCALE=${HOOK_CHAIN_TIME_SCALE} PARENT_SCOPE)
endfunction()
