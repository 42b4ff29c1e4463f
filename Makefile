# The two commands a new user needs: `make run` and `make test`.
# Each first installs whatever Debian packages are missing (scripts/setup).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup configure build run test bench fuzz docs clean test-sanitize test-tsan soak package

# Sanitizer builds live beside the main one.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# The concurrency-heavy tests, the ones worth running under ThreadSanitizer.
TSAN_TARGETS ?= kova_http gateway_http_server_test backend_connection_test backend_h2_peer_test backend_handoff_test event_loops_test \
	backend_grpc_peer_test routes_test fault_test load_test route_handler_test backpressure_test stop_test
SOAK_SECONDS ?= 600
FUZZ_SECONDS ?= 60

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@BUILD=$(BUILD) scripts/run

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The Debian package $(BUILD)/kova-http_VERSION_ARCH.deb.
package: build
	@rm -f $(BUILD)/kova-http_*.deb && scripts/package $(BUILD)

bench: build
	@scripts/bench

docs: configure
	@cmake --build $(BUILD) --target docs

fuzz: setup
	@FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) scripts/fuzz

# Every test, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: setup
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DKOVA_SANITIZE=ON -DKOVA_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 900

# The concurrency-heavy tests (and the gateway they start) under ThreadSanitizer.
test-tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DKOVA_TSAN=ON -DKOVA_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	@cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/.ci/tsan.supp" \
		ctest --output-on-failure -j $(JOBS) --timeout 900 -E '_NOT_BUILT$$'

# The gateway under steady load for SOAK_SECONDS (default 10 minutes): RSS and
# open descriptors must stay flat and every reply must match its request.
soak: build
	@cmake --build $(BUILD) -j $(JOBS) --target soak_test
	@KOVA_SOAK_SECONDS=$(SOAK_SECONDS) KOVA_BUILD_DIR=$(CURDIR)/$(BUILD) KOVA_SOURCE_DIR=$(CURDIR) \
		$(BUILD)/tests/soak_test

clean:
	rm -rf $(BUILD)
