# make run   installs what is missing, builds, prepares the demo database and starts the program
# make test  installs what is missing, builds and runs every test
BUILD ?= build
JOBS  ?= $(shell nproc)
DEMO  := $(BUILD)/demo
FUZZ_SECONDS ?= 60
# CI builds with every warning an error (WERROR=ON); a local build only shows them.
WERROR ?= OFF
export WERROR

.PHONY: all deps configure build run demo test test-asan test-tsan fuzz bench install screenshot clean

all: build

deps:
	./scripts/install-deps.sh

configure:
	@./scripts/install-deps.sh --check
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=$(WERROR)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	./scripts/make-demo.sh $(DEMO)

run: deps demo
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

install: build
	cmake --install $(BUILD)

screenshot: deps demo
	./scripts/screenshot.sh $(BUILD) docs/main-window.png

clean:
	rm -rf $(BUILD)
