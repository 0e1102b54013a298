# Set-up, build and test in two commands: `make run` and `make test`.
JOBS      ?= $(shell nproc)
GEN       := $(shell command -v ninja >/dev/null 2>&1 && echo -G Ninja)
ASAN_DIR  := build/asan
REL_DIR   := build/release
FUZZ_DIR  := build/fuzz
FUZZ_SECONDS ?= 30
FUZZ_TARGETS ?=
DEMO_IMG  := $(REL_DIR)/demo.img
MAKE_START := $(shell date +%s)

.PHONY: deps test run bench fuzz build-asan build-release clean

deps:
	@scripts/install-deps

build-asan: deps
	cmake -S . -B $(ASAN_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DZYNK_SANITIZE=ON -DZYNK_BENCH=OFF -DZYNK_ONLY=
	cmake --build $(ASAN_DIR) -j $(JOBS)

# The tests run after the build; the summary prints both wall times, the ten
# slowest tests and how often each shared fixture's recipe ran.
test: build-asan
	@date +%s > $(ASAN_DIR)/.tests-started; rm -f $(ASAN_DIR)/fixtures/runs.log
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS) --output-junit $(abspath $(ASAN_DIR))/Testing/tests.xml; \
	  status=$$?; scripts/test-summary $(ASAN_DIR) $(MAKE_START) || status=1; exit $$status

build-release: deps
	cmake -S . -B $(REL_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Release -DZYNK_TESTS=OFF -DZYNK_ONLY=
	cmake --build $(REL_DIR) -j $(JOBS)

run: build-release
	@test -f $(DEMO_IMG) || $(REL_DIR)/tests/fixtures/make-demo-image $(DEMO_IMG)
	ZDISK_IMAGES=$(abspath $(DEMO_IMG)) $(REL_DIR)/tools/diskwalk/zdiskwalk
	gui/tools/run-recoverygui $(REL_DIR)/gui/recoverygui $(abspath $(DEMO_IMG)) $(REL_DIR)/recoverygui-main.png

bench: build-release
	@scripts/run-benchmarks $(REL_DIR)

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYNK_FUZZ=ON -DZYNK_TESTS=OFF -DZYNK_BENCH=OFF -DZYNK_ONLY=
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	@scripts/run-fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS) '$(FUZZ_TARGETS)'

clean:
	rm -rf build
