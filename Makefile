# Quorvane VANTORE — build, run and test entry points.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build run test test-unit sanitize bench format format-check clean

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

# The unit suite and the whole-program tests built with AddressSanitizer (its
# leak check included) and UndefinedBehaviorSanitizer, in a build folder of
# their own. Every finding of a sanitized process, the test programs and the
# program started by the whole-program tests alike, is written to
# $(SANITIZE_REPORTS); any report there fails the run. Leaks inside the system's
# libraries are named in scripts/lsan-suppressions.txt.
SANITIZE_BUILD ?= build-sanitize
SANITIZE_REPORTS = $(abspath $(SANITIZE_BUILD))/sanitizer-reports
# intercept_tls_get_addr=0: GCC 12's runtime guesses the extent of a thread's
# dynamic TLS blocks from a header that glibc no longer writes, and the leak
# check at exit then reads a made-up range and crashes ("Tracer caught signal
# 11") once a library with TLS is loaded with dlopen, as the web view module
# brings WebKit. The blocks are ordinary heap memory reached from the thread's
# own TLS, so the leak check still sees through them.
SANITIZE_ASAN = detect_leaks=1:intercept_tls_get_addr=0:log_path=$(SANITIZE_REPORTS)/asan
SANITIZE_OTHERS = LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan-suppressions.txt:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(SANITIZE_REPORTS)/ubsan
SANITIZE_ENV = ASAN_OPTIONS=$(SANITIZE_ASAN) $(SANITIZE_OTHERS)
# The whole programs unwind an allocation's stack through the system's
# libraries, which keep no frame pointers, far enough (10 frames) to name the
# library constructor behind GLib's quark table (see the suppressions).
# Not the programs that draw with libobs (label `renders`): the full unwinder
# at each of the software renderer's allocations made such a program take
# over 10 s to answer one D-Bus call. They keep the fast unwinder; no quark
# table outgrows its first size there (only the file chooser names that many).
SANITIZE_PROGRAM_ENV = ASAN_OPTIONS=$(SANITIZE_ASAN):fast_unwind_on_malloc=0:malloc_context_size=10 $(SANITIZE_OTHERS)

sanitize: setup
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DVANTORE_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	rm -rf $(SANITIZE_REPORTS) && mkdir -p $(SANITIZE_REPORTS)
	unit=0; program=0; \
	$(SANITIZE_ENV) ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS) --timeout 900 -L unit || unit=1; \
	$(SANITIZE_PROGRAM_ENV) ctest --test-dir $(SANITIZE_BUILD) --output-on-failure --timeout 900 -L program -LE renders || program=1; \
	$(SANITIZE_ENV) ctest --test-dir $(SANITIZE_BUILD) --output-on-failure --timeout 900 -L renders || program=1; \
	bash scripts/sanitizer_reports.sh $(SANITIZE_REPORTS) && [ $$unit = 0 ] && [ $$program = 0 ]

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
