# Front door: `make demo` and `make test` do their own set-up.
BUILD ?= build
SANBUILD ?= build-sanitize
FUZZBUILD ?= build-fuzz
THREADBUILD ?= build-thread
# Seconds per fuzz target, and which targets (all when empty), e.g.
# FUZZ_TARGETS="control_fuzz request_fuzz".
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup build test test-sanitize test-thread fuzz demo bench soak package package-check install-package clean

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

# Every test but the long ARQ and mail sessions on live audio (label
# long-session), which the normal suite runs: the servers they start are
# covered by the shorter scripts (control port, station pages, TNC) and the
# fuzz targets.
test-sanitize: setup $(SANBUILD)/build.ninja
	cmake --build $(SANBUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  ctest --test-dir $(SANBUILD) --output-on-failure -j $(JOBS) -LE long-session

# The fuzz targets need clang (libFuzzer); they get their own build folder.
$(FUZZBUILD)/build.ninja: CMakeLists.txt | setup
	CC=clang CXX=clang++ cmake -S . -B $(FUZZBUILD) -G Ninja -DCHORUS_FUZZ=ON

fuzz: setup $(FUZZBUILD)/build.ninja
	cmake --build $(FUZZBUILD) -j $(JOBS) --target fuzz-targets
	./scripts/fuzz $(FUZZBUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The tests labelled thread (instances on several threads, the TNC's
# server and channel access, the AGW server, the TNC and live audio end to
# end) under ThreadSanitizer; the target thread-tests builds only them.
$(THREADBUILD)/build.ninja: CMakeLists.txt | setup
	cmake -S . -B $(THREADBUILD) -G Ninja -DCHORUS_TSAN=ON $(CMAKE_FLAGS)

test-thread: setup $(THREADBUILD)/build.ninja
	cmake --build $(THREADBUILD) -j $(JOBS) --target thread-tests
	# One at a time: the sanitizer slows every thread several times over, and
	# the socket tests' waits are sized for a process that has a core.
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --test-dir $(THREADBUILD) --output-on-failure -j 1 -L thread

# Only the plug-in and the command, not the tests and benchmarks.
demo: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target chorus chorus-cli
	$(BUILD)/chorus demo

# The Debian package (build/chorus_VERSION_ARCH.deb), and the same checked
# as a clean machine installs it.
package: build
	cmake --build $(BUILD) --target package

package-check: build
	./scripts/package-check $(BUILD)

# The package installed with the libraries it needs: as root, or through
# sudo for a user (as scripts/setup does).
install-package: package
	$(if $(filter 0,$(shell id -u)),,sudo) apt-get install -y $(abspath $(wildcard $(BUILD)/chorus_*.deb))

bench: build
	./scripts/measure-performance $(BUILD)
	./scripts/soak $(BUILD)

# A simulated day on the air into one receiver and one TNC (SOAK_HOURS).
soak: build
	./scripts/soak $(BUILD)

clean:
	rm -rf $(BUILD) $(SANBUILD) $(FUZZBUILD) $(THREADBUILD)
