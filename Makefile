# Quorvane VANTORE — build, run and test entry points.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build run test test-unit bench format format-check clean

all: build

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	bash scripts/run.sh $(BUILD)

test: build
	$(MAKE) --no-print-directory format-check
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

test-unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L unit

bench: build
	bash bench/run.sh $(BUILD)

# The C++ sources as .clang-format lays them out (Debian's clang-format 14).
FORMAT_FILES = git ls-files -z '*.cpp' '*.h'

format:
	$(FORMAT_FILES) | xargs -0 clang-format -i

format-check:
	$(FORMAT_FILES) | xargs -0 clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD)
