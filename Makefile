# Halvoric: the two user commands are `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
ASAN_DIR := build/asan
TSAN_DIR := build/tsan
REL_DIR := build/release
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
PKG_DIR := build/package

.PHONY: all deps run test test-asan test-tsan bench fuzz stress package test-kernel lint format clean

all: deps
	cmake -S . -B $(REL_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORIC_BUILD_TESTS=OFF
	cmake --build $(REL_DIR) -j $(JOBS)

deps:
	@scripts/install-deps

# Builds the tool and starts it with the built-in virtual bridge.
run: all
	@scripts/run-tool $(REL_DIR)

# Every test: AddressSanitizer + UndefinedBehaviorSanitizer build of all
# tests (the unplug storm among them, at its own 200 cycles), then a
# ThreadSanitizer build of the threaded ones.
test: deps test-asan test-tsan

test-asan:
	cmake -S . -B $(ASAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DHALVORIC_SANITIZE=address,undefined
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

test-tsan:
	cmake -S . -B $(TSAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DHALVORIC_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS) --target halvoric_tsan_tests
	cd $(TSAN_DIR) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS) -L tsan

# Benchmarks reuse the tests' scripted HID device, so tests are configured
# too; only the benchmark programs are built.
bench: deps
	cmake -S . -B $(BENCH_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DHALVORIC_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS) --target halvoric_benchmarks
	@scripts/run-benchmarks $(BENCH_DIR)

# libFuzzer targets (clang, ASan+UBSan), each on its seed corpus in
# fuzz/corpus/: FUZZ_RUNS executions per target when set, else FUZZ_SECONDS
# per target (default 60).
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DHALVORIC_BUILD_TESTS=OFF -DHALVORIC_BUILD_FUZZ=ON -DHALVORIC_SANITIZE=address,undefined
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target halvoric_fuzz_targets
	@FUZZ_RUNS=$(FUZZ_RUNS) FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run-fuzzers $(FUZZ_DIR)

# The Debian packages (halvoric and halvoric-dbgsym) in build/package/,
# checked: file list, dependencies, stripping, debug symbols, metadata.
package: deps
	cmake -S . -B $(PKG_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORIC_BUILD_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build $(PKG_DIR) -j $(JOBS)
	rm -f $(PKG_DIR)/halvoric*.deb $(PKG_DIR)/halvoric*.ddeb
	cd $(PKG_DIR) && cpack -G DEB
	packaging/check-package $(PKG_DIR)

# The storm tests at full length (label stress): 1000 random unplugs of the
# virtual bridge while loop tests run, in the sanitizer build. STORM_CYCLES
# overrides the count (the test's own default is 200, as `make test` runs it).
STORM_CYCLES ?= 1000
stress: deps
	cmake -S . -B $(ASAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DHALVORIC_SANITIZE=address,undefined
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && HALVORIC_STORM_CYCLES=$(STORM_CYCLES) QT_QPA_PLATFORM=offscreen ctest --output-on-failure -L stress

# Layout (clang-format) and the layer rule of docs/architecture.md.
lint: deps
	@scripts/lint

# The hidraw backend against a real Linux kernel booted in QEMU.
test-kernel:
	@scripts/install-deps --kernel
	@JOBS=$(JOBS) scripts/test-kernel

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
