# Set-up, build and test in two commands: `make run` and `make test`.
JOBS      ?= $(shell nproc)
# Many tests wait on the real tools' writes and syncs rather than on a core:
# two more of them than there are jobs keep the cores busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))
GEN       := $(shell command -v ninja >/dev/null 2>&1 && echo -G Ninja)
ASAN_DIR  := build/asan
REL_DIR   := build/release
FUZZ_DIR  := build/fuzz
CLANG_DIR := build/clang-check
FUZZ_SECONDS ?= 30
FUZZ_TARGETS ?=
DEMO_IMG  := $(REL_DIR)/demo.img
MAKE_START := $(shell date +%s)
# The test build keeps line tables only: the sanitizers' reports still name
# file and line, and full debug information costs the build a sixth of its time.
ASAN_DEBUG_INFO := -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1

.PHONY: deps test run bench fuzz build-asan build-release clean

deps:
	@scripts/install-deps

build-asan: deps
	cmake -S . -B $(ASAN_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Debug $(ASAN_DEBUG_INFO) -DZYNK_SANITIZE=ON -DZYNK_BENCH=OFF -DZYNK_ONLY=
	cmake --build $(ASAN_DIR) -j $(JOBS)

# The tests run after the build; the summary prints both wall times, the ten
# slowest tests and how often each shared fixture's recipe ran.
# The clang check (the fuzz build's sources parsed by clang) runs at the
# lowest priority beside the tests, on the cores they leave idle while they
# wait on the real tools' writes.
# The tests' temporary files go to a tmpfs where scripts/test-scratch can
# mount one (as root, with the memory to spare).
test: build-asan
	@date +%s > $(ASAN_DIR)/.tests-started; rm -f $(ASAN_DIR)/fixtures/runs.log
	@nice -n 19 scripts/clang-check $(CLANG_DIR) $(JOBS) > $(CLANG_DIR).out 2>&1 & check=$$!; \
	  scratch=$$(scripts/test-scratch mount $(ASAN_DIR)/.scratch $(TEST_JOBS)); \
	  TMPDIR=$${scratch:-$${TMPDIR:-/tmp}} \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(TEST_JOBS) --output-junit $(abspath $(ASAN_DIR))/Testing/tests.xml; \
	  status=$$?; scripts/test-scratch unmount $(ASAN_DIR)/.scratch; \
	  scripts/test-summary $(ASAN_DIR) $(MAKE_START) || status=1; \
	  wait $$check || status=1; cat $(CLANG_DIR).out; exit $$status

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
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target zynk_fuzzers
	@scripts/run-fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS) '$(FUZZ_TARGETS)'

clean:
	rm -rf build
