# Two entry points for a fresh Debian 12 machine:
#   make run    install what is missing, build, start the cloud stand-in and the application
#   make test   install what is missing, build everything and run every test
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all bootstrap bootstrap-run configure build test run bench clean

all: build

bootstrap:
	scripts/bootstrap

bootstrap-run:
	scripts/bootstrap --no-test

configure:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: bootstrap
	$(MAKE) build
	scripts/run-tests $(BUILD)

run: bootstrap-run
	$(MAKE) build CMAKE_ARGS="$(CMAKE_ARGS) -DKAVREL_BUILD_TESTS=OFF -DKAVREL_BUILD_BENCH=OFF" BUILD=$(BUILD)-app
	scripts/run-app $(BUILD)-app

bench: bootstrap
	$(MAKE) build
	scripts/run-bench $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-app
