# make run   installs what is missing, builds, starts the stand-in backend and opens the program
# make test  installs what is missing, builds, and runs every test suite

# The stand-in backend's port for `make run`; the program is built against it.
RUN_PORT ?= 8790
# The test build talks to a stand-in backend on this port (host end-to-end tests).
TEST_PORT ?= 8791
JOBS ?= $(shell nproc)

.PHONY: all deps build build-test run test test-host-unit test-web test-host-e2e format-check

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_API_URL=http://127.0.0.1:$(RUN_PORT) >/dev/null
	cmake --build build -j $(JOBS)

build-test: deps
	cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_API_URL=http://127.0.0.1:$(TEST_PORT) -DORVEL_TEST_BUILD=ON >/dev/null
	cmake --build build-test -j $(JOBS)

run: build
	@scripts/run.sh build $(RUN_PORT)

test: build-test
	@scripts/run-tests.sh build-test $(TEST_PORT)
