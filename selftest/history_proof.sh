#!/bin/bash
# How often the history and concurrency cases catch the faults they exist for, and how often the
# correct tools pass them: each run alone, once per seed. CTest runs it as history.proof, in the
# history tier.
#
#   selftest/history_proof.sh [BUILD_DIR] [SEEDS]     (defaults: build, 20)
#
# Prints one line per subject: the variant (or "bundled vesk"), the case, the seeds tried, how
# many runs failed, and the verdict. A fault must fail in all seeds but at most one in twenty; a
# correct tool in none; the script exits 1 when any subject misses its mark. As many subjects run
# side by side as there are cores ($HISTORY_PROOF_JOBS to change it); the seeds of one subject
# run one after another, each in a TMPDIR of its own under BUILD_DIR/history_proof/ (nothing
# else on the machine can touch its sandboxes), each logged there as it ends, with the report of
# each failed run beside it. Each case may take 120 s times HOOK_CHAIN_TIME_SCALE.
#
# Figures of 15 December, histories starting with two agents (seeds 7919 x 1..20,
# `PATH=/usr/bin:/bin nice selftest/history_proof.sh build 20`; 2 shared, loaded cores, 5.5 min):
#   check-clears-neighbour-markers   histories   20 of 20 caught
#   check-drops-inbox-beside-spool   histories   20 of 20 caught
#   check-trusts-stale-cache         histories   20 of 20 caught
#   check-reads-then-marks           concurrent  20 of 20 caught
#   history-base                     histories    0 of 20 failed
#   history-base                     concurrent   0 of 20 failed
#   bundled vesk                     histories    0 of 20 failed
#   bundled vesk                     concurrent   0 of 20 failed
# and a correct tool that hands over one message per check (the same seeds, run alone):
#   correct-pages-one-message        histories    0 of 20 failed
#   correct-pages-one-message        concurrent   0 of 20 failed
# Histories that register agents after their hosts' hooks ran (16 December, the five seeds of
# `ctest -L history` on the same loaded cores): hooks that remember a missed session until
# veskery/ changes are caught in 5 of 5, and every correct subject above still fails in none.
set -u
build=${1:-build}
seeds=${2:-20}
selftest="$build/selftest/hook_chain_contract_selftest"
contract="$build/tests/hook_chain_contract"

parallel=${HISTORY_PROOF_JOBS:-$(nproc)}
case_timeout=$((120 * ${HOOK_CHAIN_TIME_SCALE:-1}))

logs=$(cd "$build" && pwd)/history_proof
rm -rf "$logs"
mkdir -p "$logs"

failures() { # log command... : runs it once per seed, prints the number of failing runs
    local log=$1 failed=0 s seed tmp
    shift
    for ((s = 1; s <= seeds; s++)); do
        seed=$((s * 7919))
        tmp=$(mktemp -d "$log.tmp.XXXXXX")
        if TMPDIR=$tmp "$@" --seed "$seed" --case-timeout "$case_timeout" >"$log.out" 2>&1; then
            echo "seed $seed passed" >>"$log"
        else
            mv "$log.out" "$log.$seed.failed"
            echo "seed $seed failed" >>"$log"
            failed=$((failed + 1))
        fi
        rm -rf "$tmp"
    done
    rm -f "$log.out"
    echo "$failed"
}

row() { # subject case failed: prints the row with its verdict
    local verdict=ok
    case $1 in
    check-*) ((seeds - $3 <= seeds / 20)) || verdict=MISSED ;; # a fault slips past 1 in 20 at most
    *) (($3 == 0)) || verdict=FAILED ;;
    esac
    printf '%-32s %-42s %5s %7s %s\n' "$1" "$2" "$seeds" "$3" "$verdict"
}

printf '%-32s %-42s %5s %7s %s\n' subject case seeds failed verdict
for pair in history-base:histories_match_the_model \
    history-base:concurrent_use_loses_and_repeats_nothing \
    check-drops-inbox-beside-spool:histories_match_the_model \
    check-clears-neighbour-markers:histories_match_the_model \
    check-trusts-stale-cache:histories_match_the_model \
    check-remembers-missed-sessions:histories_match_the_model \
    check-reads-then-marks:concurrent_use_loses_and_repeats_nothing \
    correct-pages-one-message:histories_match_the_model \
    correct-pages-one-message:concurrent_use_loses_and_repeats_nothing; do
    variant=${pair%%:*} case=${pair#*:}
    while (($(jobs -pr | wc -l) >= parallel)); do wait -n; done
    row "$variant" "$case" "$(HOOK_CHAIN_VARIANT=$variant failures "$logs/$variant.$case" \
        "$selftest" --histories 12 --exact "$case")" >"$logs/$variant.$case.row" &
done
for case in histories_match_the_model concurrent_use_loses_and_repeats_nothing; do
    while (($(jobs -pr | wc -l) >= parallel)); do wait -n; done
    row "bundled vesk" "$case" "$(failures "$logs/vesk.$case" "$contract" --histories 12 --exact "$case")" \
        >"$logs/vesk.$case.row" &
done
wait
cat "$logs"/*.row
! grep -q -E ' (MISSED|FAILED)$' "$logs"/*.row
