# Quillaven desktop agent. `make run` and `make test` work on a fresh machine:
# both install what is missing first (scripts/setup).
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PROGRAM := $(BUILD)/Quillaven.app/Contents/MacOS/quillaven-desktop
# The same program beside it, whose window honours the development and test
# hooks (QUILLAVEN_DEV_URL, QUILLAVEN_TEST_SCRIPT); the application does not.
DEV_PROGRAM := $(BUILD)/dev/Quillaven.app/Contents/MacOS/quillaven-desktop
CMAKE_FLAGS ?=

.PHONY: setup build page native run dev test check check-macos bench fuzz check-sanitizers check-tsan clean

setup:
	@BUILD=$(BUILD) scripts/setup

page: setup
	@cd page && npm run --silent build

native: setup
	@cmake -S . -B $(BUILD) -DQUILLAVEN_DEV_HOOKS=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The page first: the executable embeds what it built.
build: page native

# The application bundle, whose window honours no development or test hook.
run: build
	@scripts/run-agent $(PROGRAM)

# The window loads the page from Vite's dev server (hot reload) instead of the
# embedded copy.
dev: build
	@(cd page && exec npm run --silent dev) & vite=$$!; \
	  trap 'kill $$vite 2>/dev/null' EXIT INT TERM; \
	  QUILLAVEN_DEV_URL=http://127.0.0.1:1420 scripts/run-agent $(DEV_PROGRAM)

# Every test, then the native suite again under ASan + UBSan. One after the
# other: both bind the bridge port.
test: check
	@$(MAKE) --no-print-directory check-sanitizers

# Every test (native, page, browser) without the sanitizer pass, after the
# macOS build check for one architecture.
check: build
	@BUILD=$(BUILD) JOBS=$(JOBS) scripts/check-macos --arch aarch64
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Every file outside the window compiles for macOS (Apple silicon and Intel)
# with Zig's C++ compiler, warnings as errors, and the program links against
# macOS's libSystem (scripts/check-macos says what is and is not proven).
check-macos: setup
	@BUILD=$(BUILD) JOBS=$(JOBS) scripts/check-macos --arch all

bench: build
	@scripts/setup --bench
	@bench/run $(BUILD)

fuzz:
	@scripts/setup --bench
	@bench/fuzz

check-sanitizers: setup page
	@cmake -S . -B build-asan -DQUILLAVEN_SANITIZE=address -DQUILLAVEN_DEV_HOOKS=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS) -E '^page-'

# ThreadSanitizer over the suites whose code runs on several threads: shared
# state, the bridge, the watcher, the native commands. Without the window: the
# toolkit's libraries are not instrumented and would only add false reports.
TSAN_TESTS := core_tests run_mode_tests store_process_tests socket_owner_tests sys_portable_tests bridge_tests bridge_socket_tests \
  enforce_tests enforce_watch_tests shell_command_tests
check-tsan: setup
	@cmake -S . -B build-tsan -DQUILLAVEN_SANITIZE=thread -DQUILLAVEN_GUI=OFF \
	  -DQUILLAVEN_TEST_DIRS='core;bridge;enforce;shell' >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target $(TSAN_TESTS)
	@cd build-tsan && TSAN_OPTIONS='halt_on_error=1 second_deadlock_stack=1' ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) build-asan build-tsan dist
