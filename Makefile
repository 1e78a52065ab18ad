# Two commands do everything on a fresh Debian machine: `make demo` and `make test`.
# Both install what is missing, configure into build/ and build in parallel.

BUILD_DIR  ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
WERROR     ?= OFF
CMAKE_ARGS ?=

.PHONY: all deps configure build test demo clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DVORN_WARNINGS_AS_ERRORS=$(WERROR) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) --parallel $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure --parallel $(JOBS)

demo: build
	@if [ -x $(BUILD_DIR)/examples/frame_demo ]; then $(BUILD_DIR)/examples/frame_demo; \
	else echo "frame_demo arrives with the transform buffer; the libraries are built."; fi

clean:
	rm -rf $(BUILD_DIR)
