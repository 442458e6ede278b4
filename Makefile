# Front door: `make demo` and `make test` do their own set-up.
BUILD ?= build
SANBUILD ?= build-sanitize
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup build test test-sanitize demo bench clean

all: build

setup:
	@./scripts/setup

$(BUILD)/build.ninja: CMakeLists.txt | setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

$(SANBUILD)/build.ninja: CMakeLists.txt | setup
	cmake -S . -B $(SANBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCHORUS_SANITIZE=ON $(CMAKE_FLAGS)

test-sanitize: setup $(SANBUILD)/build.ninja
	cmake --build $(SANBUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SANBUILD) --output-on-failure -j $(JOBS)

# Only the plug-in and the command, not the tests and benchmarks.
demo: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target chorus chorus-cli
	$(BUILD)/chorus demo

bench: build
	./scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD) $(SANBUILD)
