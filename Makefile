# The front door. `make run` runs the suite against the bundled vesk; `make test` runs every test.
PACKAGES       := cmake make g++ libsqlite3-dev nlohmann-json3-dev libcli11-dev libexpat1-dev libgtest-dev python3
BENCH_PACKAGES := hyperfine libbenchmark-dev
JOBS           ?= $(shell nproc)
BUILD          := build

.PHONY: all deps configure build run test bench asan format clean

all: build

deps:
	@scripts/deps $(PACKAGES)

$(BUILD)/CMakeCache.txt: | deps
	cmake --preset dev

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build --preset dev -j $(JOBS)

run: build
	$(BUILD)/tests/hook_chain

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

clean:
	rm -rf build build-asan build-release
