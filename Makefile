# The front door. `make run` runs both suites against the bundled vesk, building only what it
# runs; `make test` builds everything and runs every test; `make install PREFIX=P` puts both
# suites and vesk, optimised as a user would ship them, in P/bin; `make ci` is what CI runs.
PACKAGES       := cmake make g++ libsqlite3-dev nlohmann-json3-dev libcli11-dev libexpat1-dev \
                  libgtest-dev python3
BENCH_PACKAGES := hyperfine libbenchmark-dev
JOBS           ?= $(shell nproc)
BUILD          := build
PREFIX         ?= /usr/local
RUN_TARGETS    := vesk hook_chain hook_chain_contract

.PHONY: all deps configure build run install test bench asan format format-check ci clean

all: build

deps:
	@scripts/deps $(PACKAGES)

$(BUILD)/CMakeCache.txt: | deps
	cmake --preset dev

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build --preset dev -j $(JOBS)

# Both suites run even when the first fails; the status is the last failure's.
run: configure
	cmake --build --preset dev -j $(JOBS) --target $(RUN_TARGETS)
	@status=0; \
	$(BUILD)/tests/hook_chain || status=$$?; \
	$(BUILD)/tests/hook_chain_contract || status=$$?; \
	exit $$status

# The optimised build with vesk linked statically, the one `make bench` measures; no tests, so
# installing needs only what the three programs link.
install: deps
	cmake --preset ship
	cmake --build --preset ship -j $(JOBS) --target $(RUN_TARGETS)
	cmake --install build-ship --prefix $(PREFIX)

test: build
	ctest --preset dev -j $(JOBS)

asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

bench:
	@scripts/deps $(PACKAGES) $(BENCH_PACKAGES)
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target bench_programs
	bench/run build-release

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

# Fails, naming the files, when any source is not as clang-format would write it.
format-check:
	@scripts/deps clang-format
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.hpp')

# Everything CI checks: the format, every test, and every test again under ASan and UBSan.
ci: format-check test asan

clean:
	rm -rf build build-asan build-release build-ship
