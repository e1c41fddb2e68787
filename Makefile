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

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_WERROR=$(WERROR)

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

sanitize: deps
	cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BENCH=OFF \
	  -DQV_WERROR=$(WERROR)
	cmake --build build-sanitize -j $(JOBS)
	rm -rf build-sanitize/test-results
	cd build-sanitize && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -LE no-sanitize
	@python3 scripts/skipped-tests.py build-sanitize/test-results

# ThreadSanitizer over what runs on many threads at once: the interpreter dispatch (pool
# workers and scanning threads), the scan threads' pool, and whole parallel scans with
# --deobfuscate on the binary. Only the targets these need are built.
TSAN_CONTENT_TESTS ?= DispatchTest.*:DispatchExit.*:DispatchSlots.*:Deobfuscation.EveryPayload*
TSAN_UNIT_TESTS ?= WorkerPool.*:ScanRun.Parallel*
TSAN_E2E_TESTS ?= DeobfuscateParallelE2E.*
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON -DQV_BENCH=OFF \
	  -DQV_WERROR=$(WERROR)
	cmake --build build-tsan -j $(JOBS) --target quorvane qv_scanner_content_test qv_scanner_test \
	  qv_e2e_test make_tesmira_db
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  ./src/scanner_content/qv_scanner_content_test --gtest_brief=1 --gtest_filter='$(TSAN_CONTENT_TESTS)'
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  ./src/scanner/qv_scanner_test --gtest_brief=1 --gtest_filter='$(TSAN_UNIT_TESTS)'
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  ./tests/e2e/qv_e2e_test --gtest_brief=1 --gtest_filter='$(TSAN_E2E_TESTS)'

# clang's -Wthread-safety over the whole tree: shared state carries QV_GUARDED_BY and locks
# utils::Mutex (utils/mutex.hpp). clang-16 needs the same __cpp_concepts override as the fuzz
# build (see scripts/fuzz.sh).
thread-safety: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B build-thread-safety -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DQV_BENCH=OFF -DCMAKE_CXX_FLAGS="-U__cpp_concepts -D__cpp_concepts=202002L -Wthread-safety -Werror=thread-safety"
	cmake --build build-thread-safety -j $(JOBS)

fuzz: deps
	bash scripts/fuzz.sh

# Benchmarks are not part of the default build: this target builds them, then runs them.
bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	bash bench/run.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) build-sanitize build-tsan build-fuzz build-thread-safety
