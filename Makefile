# Two entry points: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests run two per core, and at least six at once: many of them spend their time waiting on
# a peer's silence or a time-out (on two cores, six at once keep the processors about three
# quarters busy where four left them under two thirds), and every test must hold on a
# machine that busy anyway.
TEST_JOBS ?= $(shell n=$$(( $$(nproc) * 2 )); echo $$(( n < 6 ? 6 : n )))
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Warnings are errors in the project's own builds (CI, development), whatever CMAKE_FLAGS
# says; a plain cmake build leaves them warnings. WERROR=OFF turns them off here too.
WERROR ?= ON

.PHONY: all deps configure build test run bench clean test-asan test-tsan

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) -DKESTROVA_WERROR=$(WERROR)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# The suites under the sanitizers (cmake/Sanitize.cmake), each build in a folder of its own.
ASAN_BUILD ?= $(BUILD)-asan
TSAN_BUILD ?= $(BUILD)-tsan
SUPP := $(CURDIR)/cmake/sanitizers
ASAN_ENV := ASAN_OPTIONS=detect_leaks=1 \
  LSAN_OPTIONS=suppressions=$(SUPP)/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(SUPP)/tsan.supp

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja $(CMAKE_FLAGS) -DKESTROVA_WERROR=$(WERROR) -DKESTROVA_SANITIZE=address
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja $(CMAKE_FLAGS) -DKESTROVA_WERROR=$(WERROR) -DKESTROVA_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

run: build
	./$(BUILD)/app/kestrova2 $(ARGS)

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target bench_extra
	@set -e; for b in $(BUILD)/bench/bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; "$$b" --benchmark_min_time=0.2; done

clean:
	rm -rf $(BUILD)
