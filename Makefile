# The two commands a new user needs: `make run` and `make test`.
# Each first installs whatever Debian packages are missing (scripts/setup).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup configure build run test bench fuzz docs clean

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

bench: build
	@scripts/bench

docs: configure
	@cmake --build $(BUILD) --target docs

fuzz: setup
	@scripts/fuzz

clean:
	rm -rf $(BUILD)
