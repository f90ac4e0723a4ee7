# Two entry points for a fresh Debian 12 machine:
#   make run    install what is missing, build, start the cloud stand-in (serving the models)
#               and the application
#   make test   install what is missing, build everything and run every test
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
# The translators into English that make run's catalogue offers the player, each in a download of
# its own (scripts/models.lock.json; the tests' catalogue carries flan-t5-small-en, in the same
# form), and the one the cloud stand-in translates into English with. Only make run and make
# bench fetch these; the tests keep flan-t5-small-en.
INTO_ENGLISH ?= flan-t5-base-en,flan-t5-large-en
STAND_IN_INTO_ENGLISH ?= flan-t5-large-en
comma := ,
# The tests build with the service names under the reserved test domain, which the
# resolver's own pins send to the local cloud stand-in.
TEST_NAMES = -DKAVREL_SERVICE_DOMAIN=kavrel.test -DKAVREL_API_HOST=api.kavrel.test \
  -DKAVREL_STAGING_API_HOST=api.staging.kavrel.test -DKAVREL_GATEWAY_HOST=asr.kavrel.test \
  -DKAVREL_STAGING_GATEWAY_HOST=asr.staging.kavrel.test
# The test and benchmark builds carry the development doors (development operations,
# test-signed drivers, the consent override); a build that does not ask for them has none. The
# application a player runs, make run's, is built without them, said outright so that a build
# folder configured with them before loses them (the configuration keeps an option's last value).
DEV_BUILD = -DKAVREL_DEV_OPS=ON
APP_BUILD = -DKAVREL_DEV_OPS=OFF

.PHONY: all bootstrap bootstrap-run configure build test run run-new bench clean print-test-names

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
	$(MAKE) build CMAKE_ARGS="$(CMAKE_ARGS) $(TEST_NAMES) $(DEV_BUILD)"
	scripts/run-tests $(BUILD)

# While Kavrel runs, make run bootstraps, builds and starts nothing: the running
# application comes to the front (scripts/run-app --if-running, which ends with
# status 3 when none runs; then run-new's steps follow).
run:
	@scripts/run-app --if-running $(BUILD)-app || { [ $$? -eq 3 ] && $(MAKE) --no-print-directory run-new; }

# The application build gets a resource signing key pair of its own (made once,
# kept in the build folder; the public half becomes KAVREL_RESOURCE_SIGNING_KEY)
# and the resource catalogue the stand-in serves it, signed with that key. The
# key is made on a line of its own, so a failure stops here instead of building
# without a key.
run-new: bootstrap-run
	scripts/make-catalogue --recognizers tiny,base,small --afforded-recognizers large-v3-turbo --into-english $(INTO_ENGLISH) --stand-in-into-english $(STAND_IN_INTO_ENGLISH) --upgrader $(BUILD)-app
	scripts/make-signing-key $(BUILD)-app >/dev/null
	$(MAKE) build CMAKE_ARGS="$(CMAKE_ARGS) -DKAVREL_BUILD_TESTS=OFF -DKAVREL_BUILD_BENCH=OFF -DKAVREL_LOCAL_CLOUD=ON $(APP_BUILD) -DKAVREL_RESOURCE_SIGNING_KEY=$$(scripts/make-signing-key $(BUILD)-app)" BUILD=$(BUILD)-app
	scripts/run-app $(BUILD)-app

bench: bootstrap
	$(MAKE) build CMAKE_ARGS="$(CMAKE_ARGS) $(TEST_NAMES) $(DEV_BUILD)"
	scripts/fetch-models link .deps/real-models $(subst $(comma), ,$(INTO_ENGLISH))
	KAVREL_INTO_ENGLISH=$(INTO_ENGLISH) scripts/run-bench $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-app

print-test-names:
	@echo $(TEST_NAMES)
