# The front door. `make run` runs both suites against the bundled vesk, building only what it
# runs, and writes the conformance page of the two runs; `make test` builds everything and runs
# the fast tier of tests; `make ci` runs every tier, the checks on the sources and the sanitizer
# build's tests, as CI does; `make install PREFIX=P` puts both suites, vesk and the page's
# program, optimised as a user would ship them, in P/bin.
#
# PRESET picks the build: dev (GCC, the default), clang, or asan (Clang with AddressSanitizer
# and UBSan), each in its own folder; `make test PRESET=clang` builds and tests with Clang.
# HOOK_CHAIN_TIME_SCALE=N (a whole number) multiplies every hang guard of the tests, for a
# machine too crowded for the defaults; no verdict depends on a guard.
PACKAGES       := cmake make g++ libsqlite3-dev nlohmann-json3-dev libcli11-dev libexpat1-dev \
                  libgtest-dev python3-jsonschema
# Clang 16, not Debian 12's default 14: Clang reads libstdc++ 12's <source_location> from 15 on.
CLANG_PACKAGES := clang-16 libclang-rt-16-dev
CHECK_PACKAGES := clang-format clang-format-16
BENCH_PACKAGES := hyperfine libbenchmark-dev python3
# The browser tier's: Debian's chromium, driven through WebDriver from Debian's python3.
BROWSER_PACKAGES := chromium chromium-driver python3-selenium
JOBS           ?= $(shell nproc)
PRESET         ?= dev
PREFIX         ?= /usr/local
RUN_TARGETS    := vesk hook_chain hook_chain_contract hook_chain_report
TIERS          := fast catalogue stress history install

build_dir = $(if $(filter dev,$(1)),build,build-$(1))
BUILD     := $(call build_dir,$(PRESET))
# Given on the command line or in the environment, the factor reaches the build tree's cache.
TIME_SCALE_ARG := $(if $(HOOK_CHAIN_TIME_SCALE),-DHOOK_CHAIN_TIME_SCALE=$(HOOK_CHAIN_TIME_SCALE))
PRESET_PACKAGES = $(PACKAGES) $(if $(filter dev,$(PRESET)),,$(CLANG_PACKAGES))

.PHONY: all deps configure build run install test ci-steps $(addprefix test-,$(TIERS)) test-browser \
        test-all browser-deps bench \
        asan format format-check braces tidy ci clean

all: build

deps:
	@scripts/deps $(PRESET_PACKAGES)

# Configured once; again whenever a time factor is given, so that the cache holds it.
configure: deps
	@if [ ! -f $(BUILD)/CMakeCache.txt ] || [ -n "$(TIME_SCALE_ARG)" ]; then \
		echo cmake --preset $(PRESET) $(TIME_SCALE_ARG); \
		cmake --preset $(PRESET) $(TIME_SCALE_ARG); \
	fi

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

# Both suites run even when the first fails; the status is the last failure's. Each keeps its
# results in $(BUILD)/results/, and the conformance page of both is written to
# $(BUILD)/conformance.html, its path printed last.
run: configure
	cmake --build --preset $(PRESET) -j $(JOBS) --target $(RUN_TARGETS)
	@status=0; results=; mkdir -p $(BUILD)/results; \
	for suite in hook_chain hook_chain_contract; do \
		rm -f $(BUILD)/results/$$suite.json; \
		$(BUILD)/tests/$$suite --json $(BUILD)/results/$$suite.json || status=$$?; \
		[ ! -f $(BUILD)/results/$$suite.json ] || results="$$results $(BUILD)/results/$$suite.json"; \
	done; \
	[ -z "$$results" ] || \
		$(BUILD)/report/hook_chain_report -o $(BUILD)/conformance.html $$results || status=$$?; \
	exit $$status

# The optimised build with vesk linked statically, the one `make bench` measures; no tests, so
# installing needs only what the four programs link.
install: deps
	cmake --preset ship
	cmake --build --preset ship -j $(JOBS) --target $(RUN_TARGETS)
	cmake --install build-ship --prefix $(PREFIX)

# The fast tier: what to run on every change.
test: build
	ctest --preset $(PRESET) -L '^fast$$' -j $(JOBS)

# One tier alone: make test-catalogue, test-stress, test-history, test-install, test-browser
# (test-fast is make test).
$(addprefix test-,$(TIERS)): test-%: build
	ctest --preset $(PRESET) -L '^$*$$' -j $(JOBS)

# The conformance page in headless Chromium. A machine where no browser can be installed still
# runs the tier, whose test then says it skipped and why.
browser-deps:
	@scripts/deps $(BROWSER_PACKAGES) || \
		echo "make: no browser could be installed; the browser tier will be skipped" >&2

test-browser: build browser-deps
	ctest --preset $(PRESET) -L '^browser$$' -j $(JOBS)

# Every tier of the build.
test-all: build browser-deps
	ctest --preset $(PRESET) -j $(JOBS)

# The sanitizer build (Clang, ASan and UBSan, hang guards x4) and its fast tier, which runs all
# of the suite's and vesk's own code; the other tiers repeat it with other tools.
asan:
	$(MAKE) PRESET=asan build
	ctest --preset asan -L '^fast$$' -j $(JOBS)

bench:
	@scripts/deps $(PACKAGES) $(BENCH_PACKAGES)
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target bench_programs
	bench/run build-release

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

# Fails, naming the files, when any source is not as clang-format would write it.
format-check:
	@scripts/deps $(CHECK_PACKAGES)
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.hpp')

# The rule of .clang-tidy (braces on every if, else, for, while and do body), checked in seconds
# with clang-format 16's InsertBraces.
braces:
	@scripts/deps $(CHECK_PACKAGES)
	scripts/braces

# The same rule checked by clang-tidy itself, over every source the build compiles: minutes of
# parsing, so CI runs `braces` instead.
tidy: configure
	@scripts/deps clang-tidy-16
	scripts/tidy $(BUILD) $(JOBS)

# Everything CI checks: the sources' format and braces, the build, every tier of tests, and the
# sanitizer build's tests. .ci/run makes the same steps one by one (`make -s ci-steps` names
# them) to say what each took.
CI_STEPS := format-check braces build test-all asan
ci: $(CI_STEPS)

ci-steps:
	@echo $(CI_STEPS)

clean:
	rm -rf build build-asan build-clang build-release build-ship build-fuzz
