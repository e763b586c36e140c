# Two entry points do all the set-up on a fresh Debian 12 machine:
#   make run ARGS="--dry-run"   builds and runs the stub
#   make test                   builds and runs every test
BUILD ?= build
SAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup setup-tests build run test check-format test-main test-sanitized test-threads test-fuzz test-package bench clean

setup:
	./scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS) --target quorvane-rc-stub

run: build
	./$(BUILD)/src/main/quorvane-rc-stub $(ARGS)

# Every stage in turn, each one's time printed at the end. The package stage installs and purges a
# system package, so it is not part of this: CI runs it after (make test-package).
test:
	./scripts/run-stages.sh setup-tests check-format test-main test-sanitized test-threads test-fuzz

setup-tests:
	./scripts/setup.sh --browser

# Every C++ file of the project as .clang-format lays it out.
check-format:
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

test-main:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRS_BROWSER_TESTS=ON -DQRS_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)
	cd $(BUILD) && ctest --output-on-failure --timeout 600 -j$(JOBS)

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitized:
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQRS_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j$(JOBS) --target unit_tests
	cd $(SAN_BUILD) && ctest --output-on-failure -L unit -j$(JOBS)

# The unit and integration tests again under ThreadSanitizer, the stub binary they start included.
# Reports go to files (a report in a child process would otherwise pass unseen); any file fails.
TSAN_REPORTS = $(CURDIR)/$(TSAN_BUILD)/tsan-reports
test-threads:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRS_TSAN=ON $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target quorvane-rc-stub unit_tests integration_tests
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp log_path=$(TSAN_REPORTS)/report second_deadlock_stack=1" \
	  ctest --output-on-failure --timeout 900 -L 'unit|integration' -j$(JOBS)
	@if ls $(TSAN_REPORTS)/report* >/dev/null 2>&1; then cat $(TSAN_REPORTS)/report*; \
	  echo "ThreadSanitizer reported the problems above"; exit 1; fi

# The decoder and the origin gate under libFuzzer with ASan and UBSan, FUZZ_SECONDS each.
test-fuzz:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 -DQRS_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_targets
	./tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The Debian package built from this tree (output under $(BUILD)/package), checked with lintian,
# installed, its binary, man page, units and autostart file checked, then purged.
test-package:
	./scripts/test-package.sh $(BUILD)

bench: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRS_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)
	./bench/run_all.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
