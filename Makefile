# Two entry points do all the set-up on a fresh Debian 12 or 13 machine:
#   make run ARGS="--dry-run"   builds and runs the stub
#   make test                   builds and runs every test
BUILD ?= build
TEST_BUILD ?= build-test
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The fuzzers' clang is the one the release's row in scripts/release.sh names.
CLANGXX ?= clang++-$(shell ./scripts/release.sh clang)

.PHONY: setup setup-tests build run test check-format test-main test-threads test-fuzz test-package \
        test-plain debian13-root debian13-package debian13-test test-debian13 bench clean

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
	./scripts/run-stages.sh setup-tests check-format test-main test-threads test-fuzz

setup-tests:
	./scripts/setup.sh --browser

# Every C++ file of the project as .clang-format lays it out.
# A tree git cannot read (a worktree whose repository is out of reach) lists nothing, which
# would pass: that fails instead.
check-format:
	@files=$$(git ls-files '*.cpp' '*.h') && [ -n "$$files" ] || \
	  { echo "check-format: git lists no C++ files here"; exit 1; }; \
	echo "clang-format --dry-run --Werror on $$(echo "$$files" | wc -l) files ($$(clang-format --version))"; \
	echo "$$files" | xargs clang-format --dry-run --Werror

# Sanitizer builds compile at -O1 with line tables only: what the reports need, at a fraction of
# the compile time of -O2 -g.
SAN_OPT = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
          -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"

# One build for every test: the unit, integration and browser tests, the stub they start included,
# all under AddressSanitizer and UndefinedBehaviorSanitizer. Reports go to files (a report in a
# child process would otherwise pass unseen); any file fails the stage.
SAN_REPORTS = $(CURDIR)/$(TEST_BUILD)/san-reports
test-main:
	cmake -S . -B $(TEST_BUILD) $(SAN_OPT) -DQRS_SANITIZE=ON -DQRS_BROWSER_TESTS=ON -DQRS_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(TEST_BUILD) -j$(JOBS)
	rm -rf $(SAN_REPORTS) && mkdir -p $(SAN_REPORTS)
	cd $(TEST_BUILD) && ASAN_OPTIONS="log_path=$(SAN_REPORTS)/asan" LSAN_OPTIONS="suppressions=$(CURDIR)/tests/lsan.supp print_suppressions=0" \
	  UBSAN_OPTIONS="log_path=$(SAN_REPORTS)/ubsan print_stacktrace=1" \
	  ctest --output-on-failure --no-tests=error --timeout 600 -j$(JOBS)
	@if ls $(SAN_REPORTS)/* >/dev/null 2>&1; then cat $(SAN_REPORTS)/*; \
	  echo "the sanitizers reported the problems above"; exit 1; fi

# The unit tests under ThreadSanitizer, then the tests that start the stub binary (built by
# test-main) against a stub built with ThreadSanitizer. Reports go to files; any file fails.
TSAN_REPORTS = $(CURDIR)/$(TSAN_BUILD)/tsan-reports
TSAN_STUB = $(CURDIR)/$(TSAN_BUILD)/src/main/quorvane-rc-stub
test-threads:
	cmake -S . -B $(TSAN_BUILD) $(SAN_OPT) -DQRS_TSAN=ON $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target quorvane-rc-stub unit_tests
	cmake -S . -B $(TEST_BUILD) $(SAN_OPT) -DQRS_SANITIZE=ON -DQRS_BROWSER_TESTS=ON -DQRS_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(TEST_BUILD) -j$(JOBS) --target stub_tests
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp log_path=$(TSAN_REPORTS)/report second_deadlock_stack=1" \
	  ctest --output-on-failure --no-tests=error --timeout 900 -L unit -j$(JOBS)
	cd $(TEST_BUILD) && STUB_BINARY=$(TSAN_STUB) LSAN_OPTIONS="suppressions=$(CURDIR)/tests/lsan.supp print_suppressions=0" TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp log_path=$(TSAN_REPORTS)/report second_deadlock_stack=1" \
	  ctest --output-on-failure --no-tests=error --timeout 900 -L integration-stub -j$(JOBS)
	@if ls $(TSAN_REPORTS)/report* >/dev/null 2>&1; then cat $(TSAN_REPORTS)/report*; \
	  echo "ThreadSanitizer reported the problems above"; exit 1; fi

# The decoder and the origin gate under libFuzzer with ASan and UBSan, FUZZ_SECONDS each.
test-fuzz:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(CLANGXX) -DQRS_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_targets
	./tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The Debian package built from this tree (output under $(BUILD)/package), checked with lintian,
# installed, its binary, man page, units and autostart file checked, then purged.
test-package:
	./scripts/test-package.sh $(BUILD)

# One build without sanitizers for the unit, integration and browser tests: what CI runs on its
# second release.
PLAIN_BUILD ?= build-plain
test-plain:
	cmake -S . -B $(PLAIN_BUILD) $(SAN_OPT) -DQRS_BROWSER_TESTS=ON -DQRS_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(PLAIN_BUILD) -j$(JOBS)
	cd $(PLAIN_BUILD) && ctest --output-on-failure --no-tests=error --timeout 600 -j$(JOBS)

# Debian 13 from this tree, in a debootstrap folder of its own (needs root): the package built
# from debian/control alone, installed and purged; then the tests of test-plain. The folder is
# kept between runs (CI makes a new one); `scripts/release-root.sh remove` deletes it.
DEBIAN13_ROOT ?= /var/tmp/quorvane-rc-stub-debian13
IN_DEBIAN13 = ./scripts/release-root.sh run $(DEBIAN13_ROOT)
debian13-root:
	./scripts/setup.sh --root-folder
	./scripts/release-root.sh make $(DEBIAN13_ROOT) trixie
debian13-package:
	$(IN_DEBIAN13) ./scripts/test-package.sh build-debian13 --from-control
debian13-test:
	$(IN_DEBIAN13) bash -c './scripts/setup.sh --browser && make check-format test-plain PLAIN_BUILD=build-debian13/plain'
test-debian13:
	./scripts/run-stages.sh debian13-root debian13-package debian13-test

bench:
	./scripts/setup.sh --bench
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRS_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)
	./bench/run_all.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(PLAIN_BUILD) build-debian13
