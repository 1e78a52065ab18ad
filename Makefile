# Two commands do everything on a fresh Debian machine: `make demo` and `make test`.
# Both install what is missing, configure into build/ and build in parallel.

BUILD_DIR  ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
WERROR     ?= OFF
CMAKE_ARGS ?=

.PHONY: all deps configure build test demo install docs sanitize bench fuzz clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DVORN_WARNINGS_AS_ERRORS=$(WERROR) $(CMAKE_ARGS) >/dev/null

# The build prints only what the compiler and linker say: no progress lines, no sub-make
# directory changes, so that what follows (the program's or the tests' output) stands alone. The
# build's own exit status is kept through the filter.
QUIET_BUILD_FILTER = '^\[ *[0-9]+%\] (Built target|Building|Linking|Generating|Scanning)'

build: configure
	@echo "Building in $(BUILD_DIR)/ with $(JOBS) jobs"
	@{ GNUMAKEFLAGS=--no-print-directory cmake --build $(BUILD_DIR) --parallel $(JOBS) 2>&1; \
	   echo $$? > $(BUILD_DIR)/.build-status; } | { grep -v -E $(QUIET_BUILD_FILTER) || true; }; \
	 exit $$(cat $(BUILD_DIR)/.build-status)

# The tests also run a browser and npm packages of their own, which the demo does not need.
test: build
	@scripts/install-deps --for-tests
	@cd $(BUILD_DIR) && ctest --output-on-failure --parallel $(JOBS)

demo: build
	@if [ -x $(BUILD_DIR)/examples/frame_demo ]; then $(BUILD_DIR)/examples/frame_demo; \
	else echo "frame_demo arrives with the transform buffer; the libraries are built."; fi

# The libraries, their headers, the CMake package (vornConfig.cmake) and the pkg-config files,
# installed under PREFIX.
PREFIX ?= /usr/local

install: build
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# The reference documentation of the public headers, as HTML in $(BUILD_DIR)/docs. Any Doxygen
# warning, an undocumented public class or function among them, fails the target.
docs:
	@scripts/install-deps doxygen
	@rm -rf $(BUILD_DIR)/docs && mkdir -p $(BUILD_DIR)/docs
	@VORN_DOCS_DIR=$(BUILD_DIR)/docs doxygen docs/Doxyfile

# The whole suite under AddressSanitizer with UndefinedBehaviorSanitizer, then under
# ThreadSanitizer; any report fails the run. GCC leaves float-to-integer overflow out of
# "undefined", so it is named on its own.
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

sanitize:
	@$(SANITIZER_ENV) $(MAKE) --no-print-directory test BUILD_DIR=build-asan BUILD_TYPE=Debug \
	  CMAKE_ARGS="-DVORN_SANITIZERS=address,undefined,float-cast-overflow $(CMAKE_ARGS)"
	@$(SANITIZER_ENV) $(MAKE) --no-print-directory test BUILD_DIR=build-tsan BUILD_TYPE=RelWithDebInfo \
	  CMAKE_ARGS="-DVORN_SANITIZERS=thread $(CMAKE_ARGS)"

# A Release build of the benchmarks in its own directory, then every benchmark with repetitions:
# one table of medians and same-run ratios on the screen, the raw results in bench.json beside it.
# The rows across hosts run in a test bed of three (root and network namespaces; otherwise one
# SKIP line), as a second table, raw results in bench_hosts.json.
BENCH_DIR  ?= build-bench
HOST_BED   := vorn_dds/test/hosts/bed.sh
BENCH_ARGS ?= --benchmark_repetitions=15 --benchmark_min_time=0.05 \
  --benchmark_enable_random_interleaving=true

# The load on `vorn view` (bench/view_bench.cpp) takes its seconds per run from VIEW_BENCH_ARGS.
VIEW_BENCH_ARGS ?= --seconds 6

bench: deps
	@cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCHMARKS=ON \
	  -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_EXAMPLES=OFF -DVORN_WARNINGS_AS_ERRORS=$(WERROR) \
	  $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BENCH_DIR) --parallel $(JOBS)
	@$(BENCH_DIR)/bench/vorn_bench $(BENCH_ARGS) --benchmark_out=$(BENCH_DIR)/bench.json
	@if [ -x $(BENCH_DIR)/bench/vorn_view_bench ]; then $(BENCH_DIR)/bench/vorn_view_bench $(VIEW_BENCH_ARGS); fi
	-@$(HOST_BED) run 3 -- $(HOST_BED) exec 2 $(BENCH_DIR)/bench/vorn_bench --vorn_dds_hosts \
	  $(BENCH_ARGS) --benchmark_out=$(BENCH_DIR)/bench_hosts.json
	-@bench/compile_cost.sh $(BENCH_DIR)
	@if [ -d $(BENCH_DIR)/python/vorn ]; then cmake --build $(BENCH_DIR) --target python_bench; fi

# The libFuzzer targets of fuzz/, built with clang in build-fuzz/, each run for FUZZ_SECONDS over
# a scratch copy of its seed corpus; a finding fails the run.
FUZZ_DIR     ?= build-fuzz
FUZZ_SECONDS ?= 60

fuzz:
	@scripts/install-deps clang libclang-rt-14-dev
	@cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	  -DVORN_BUILD_FUZZERS=ON -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_EXAMPLES=OFF \
	  -DVORN_WARNINGS_AS_ERRORS=$(WERROR) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(FUZZ_DIR) --parallel $(JOBS)
	@for program in $(FUZZ_DIR)/fuzz/*_fuzzer; do \
	  scripts/run-fuzzer $(FUZZ_DIR) $$(basename $$program) $(FUZZ_SECONDS) || exit 1; done

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
