# make run   installs what is missing, builds the program, prepares the demo database and starts
#            the program (on the desktop it is run from: with no display it says so and stops)
# make test  installs what is missing, builds and runs every test
BUILD ?= build
JOBS  ?= $(shell nproc)
DEMO  := $(BUILD)/demo
FUZZ_SECONDS ?= 60
# CI builds with every warning an error (WERROR=ON); a local build only shows them.
WERROR ?= OFF
export WERROR

# CMake's own makes, run from here, need not name every directory they enter and leave.
MAKEFLAGS += --no-print-directory
# The program and the driver modules its engine opens when an alias of theirs is opened.
PROGRAM_TARGETS := kvelorna kvelorna-driver-postgresql kvelorna-driver-mysql

.PHONY: all deps configure build program run demo test test-asan test-tsan fuzz bench format format-check install \
  screenshot clean

all: build

deps:
	@./scripts/install-deps.sh

configure:
	@./scripts/install-deps.sh --check
	@cmake -S . -B $(BUILD) --log-level=WARNING -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_COMPILE_WARNING_AS_ERROR=$(WERROR)

# Everything: the program, the tests, the benchmarks.
build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The program alone, with its driver modules.
program: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAM_TARGETS)

demo: program
	@./scripts/make-demo.sh $(DEMO) >/dev/null

# The display is asked for before anything is built: without one the program cannot start, and a
# build would only make the wait longer before saying so.
ifneq ($(filter run,$(MAKECMDGOALS)),)
ifeq ($(DISPLAY)$(WAYLAND_DISPLAY)$(QT_QPA_PLATFORM),)
$(error no display to show the program on (DISPLAY and WAYLAND_DISPLAY are unset): run 'make run' in a desktop session, or build the program alone with 'make program')
endif
endif

run:
	@./scripts/install-deps.sh
	@$(MAKE) demo
	DBENGINE_CONFIG=$(abspath $(DEMO))/aliases.ini $(BUILD)/kvelorna

# A test that fails fails the run; only the tests that drive the real program through its own X
# server (label x11) are run once more after a failure, which the run reports (scripts/run-tests.sh).
test: deps build
	./scripts/run-tests.sh $(BUILD) $(JOBS)

test-asan: deps
	./scripts/test-sanitizers.sh $(abspath $(BUILD))-asan

# The engine's, the platform's and the units' QtTest programs under ThreadSanitizer.
test-tsan: deps
	./scripts/test-tsan.sh $(abspath $(BUILD))-tsan $(JOBS)

fuzz: deps
	./scripts/run-fuzz.sh $(FUZZ_SECONDS)

bench: deps build
	./bench/run.sh $(BUILD)

# The sources laid out as .clang-format says; the check (a step of CI) changes nothing and fails
# on a file that differs.
format:
	@./scripts/format.sh

format-check: deps
	@./scripts/format.sh --check

# Through the build's install target: the installed binaries are linked again with the installed
# library path (the build tree's own is not rewritten in place).
install: build
	cmake --build $(BUILD) --target install

screenshot: deps demo
	./scripts/screenshot.sh $(BUILD) docs/main-window.png

clean:
	rm -rf $(BUILD)
