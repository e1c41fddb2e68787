# Entry points. Each target installs missing Debian packages first.
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=
# ON turns compiler warnings into errors (CI builds with it).
WERROR ?= OFF

.PHONY: all deps build release run test sanitize tsan thread-safety fuzz bench clean format

all: build

deps:
	@bash scripts/install-deps.sh

# The test files build at -O1 (see cmake/qv.cmake). Without precompiled headers: with gtest's
# headers precompiled, g++ 12 no longer treats std::string's inlined copies as system-header code
# and reports them as out of bounds, false positives that this build's warnings-as-errors check
# would have to be weakened for.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_WERROR=$(WERROR) \
	  -DQV_TEST_OPTIONS=-O1 -DQV_TEST_PCH=OFF

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

release: build

run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quorvane
	@./$(BUILD)/quorvane $(ARGS); s=$$?; case $$s in 0) m="clean";; 1) m="suspicious files found";; \
	  2) m="malware found, or a usage error";; 3) m="the scan failed";; *) m="ended abnormally";; esac; \
	  echo "quorvane exit status $$s: $$m"

test: build
	rm -rf $(BUILD)/test-results
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@python3 scripts/skipped-tests.py $(BUILD)/test-results

# Line tables (-g1) are all the sanitizers' reports need for file:line frames; full debug info made
# this build several gigabytes, more than some CI disks had free. The libraries at -O1 run the
# tests in about 60% of the time they take unoptimised; the test files, which run little of
# their own, build without optimisation. g++ 12 takes moves of std::variant in instrumented -O1
# code for reads of uninitialised memory: -Wmaybe-uninitialized is left to the release build,
# which checks it with warnings as errors.
sanitize: deps
	cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BENCH=OFF \
	  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
	  -DQV_LIBRARY_OPTIONS="-O1;-Wno-maybe-uninitialized" -DQV_WERROR=$(WERROR)
	cmake --build build-sanitize -j $(JOBS)
	rm -rf build-sanitize/test-results
	cd build-sanitize && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)
	@python3 scripts/skipped-tests.py build-sanitize/test-results

# clang-16 over the whole tree, one build for two checks. -Wthread-safety: shared state carries
# QV_GUARDED_BY and locks utils::Mutex (utils/mutex.hpp). ThreadSanitizer: the same objects are
# instrumented, and every test of every test binary runs from them (the fuzz replays too); the
# few that cannot hold under the runtime skip with their reason, listed at the end. Debug keeps
# the asserts on the queue and reservation invariants; -O1 keeps the instrumented tests fast
# enough for CI, the test files' code included: unoptimised under the runtime, a test's copy of
# a deeply nested syntax tree overflowed the stack. The end-to-end tests, about half the time
# here, run as 16 entries, so that no entry of them is left running alone at the end.
# intercept_memmem=0: the runtime's memmem wrapper checks the whole haystack on every call, which
# makes repeated searches through a large text quadratic (str_replace over 1 MiB took five
# minutes); the real memmem is used instead, and races on what it reads show on the writes and
# reads around it.
# Reports, those of the scanned binary and of forked children included, are written under
# build-thread-safety/tsan/ (open to the tests' unprivileged children) and fail the target. A
# file there that holds no report, only the runtime's note that its symbolizer helper went away
# (a test that signals a scan's process group ends the helper too), is printed and fails nothing.
# die_after_fork=0: tests fork children that start threads (run_unprivileged). clang-16 needs
# the same __cpp_concepts override as the fuzz build (see scripts/fuzz.sh).
TSAN_DIR = $(CURDIR)/build-thread-safety/tsan
thread-safety: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B build-thread-safety -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DQV_BENCH=OFF -DQV_TSAN=ON -DQV_E2E_TEST_SHARDS=16 \
	  -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DCMAKE_CXX_FLAGS="-U__cpp_concepts -D__cpp_concepts=202002L -Wthread-safety -Werror=thread-safety"
	cmake --build build-thread-safety -j $(JOBS)
	rm -rf build-thread-safety/test-results $(TSAN_DIR)
	mkdir -m 1777 $(TSAN_DIR)
	cd build-thread-safety && status=0; \
	  TSAN_OPTIONS="halt_on_error=1 die_after_fork=0 second_deadlock_stack=1 intercept_memmem=0 log_path=$(TSAN_DIR)/report suppressions=$(CURDIR)/scripts/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) || status=$$?; \
	  for f in $(TSAN_DIR)/report.*; do \
	    [ -e "$$f" ] || continue; cat "$$f"; ! grep -q ThreadSanitizer "$$f" || status=1; \
	  done; \
	  python3 $(CURDIR)/scripts/skipped-tests.py test-results || status=1; \
	  exit $$status

# The ThreadSanitizer half of thread-safety has no build of its own.
tsan: thread-safety

fuzz: deps
	WERROR=$(WERROR) bash scripts/fuzz.sh

# Benchmarks are not part of the default build: this target builds them, then runs them.
bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	bash bench/run.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) build-sanitize build-tsan build-fuzz build-thread-safety
