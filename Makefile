# Entry points: make run, make test, make bench.
JOBS ?= $(shell nproc)
CTEST = ctest --output-on-failure --timeout 300 -j $(JOBS)

.PHONY: setup build test test-debug test-asan test-tsan test-fuzz bench run clean
.PRECIOUS: build/%/build.ninja

setup:
	@bash scripts/setup

build/%/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset $* >/dev/null

build-%: setup build/%/build.ninja
	cmake --build build/$* -j $(JOBS)

build: build-debug

# Every label in a debug build, then the suite under ASan+UBSan, the
# concurrency tests under TSan and a bounded run of every fuzz program.
test: setup
	$(MAKE) test-debug test-asan test-tsan test-fuzz

test-debug: build-debug
	cd build/debug && $(CTEST)

test-asan: build-asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)

test-tsan: build-tsan
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(CTEST) -L tsan

# Each fuzz program for QV_FUZZ_SECONDS (cmake/fuzz.cmake) under ASan+UBSan,
# built with clang; the ordinary trees replay the corpora as unit tests.
test-fuzz: setup build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS) --target fuzzers
	cd build/fuzz && $(CTEST) -L fuzz

bench: setup build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target benches
	@for b in build/release/bench_*; do echo "== $$b"; $$b || true; done

# The client with the local profile against the bundled stand-ins of the
# service (scripts/run_local); Ctrl-C stops everything it started.
run: setup build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target quendarvale-local fake_control fake_proxy site
	@scripts/run_local build/release

clean:
	rm -rf build
