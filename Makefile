# The two commands a newcomer needs: `make run` and `make test`.
# Both set up a fresh Debian machine first (scripts/bootstrap).

BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 60

export CCACHE_DIR ?= $(HOME)/.cache/ccache
# Cache hits across checkouts in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all bootstrap build build-asan run test unit-test asan-test fuzz frontend-test e2e-test bench clean

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: bootstrap $(BUILD)/build.ninja
	@if [ -f frontend/package.json ]; then cd frontend && npm run --silent build; fi
	cmake --build $(BUILD) -j$(JOBS)

$(ASAN_BUILD)/build.ninja:
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DTARVO_SANITIZE=ON -DTARVO_FUZZ=ON -DTARVO_BENCH=OFF -DTARVO_APP=OFF

build-asan: bootstrap $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j$(JOBS)

run: build
	scripts/run

unit-test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

asan-test: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j$(JOBS)

fuzz: build-asan
	scripts/fuzz $(ASAN_BUILD) $(FUZZ_SECONDS)

# The page's plan operations are tested against the real engine tool.
frontend-test: build
	@if [ -f frontend/package.json ]; then cd frontend && npm run --silent typecheck && \
	  TARVO_ENGINE_BIN=$(CURDIR)/$(BUILD)/tarvo-engine npm test --silent; fi

e2e-test: build
	@if [ -x scripts/e2e ]; then scripts/e2e $(BUILD); fi

test: unit-test frontend-test e2e-test asan-test fuzz
	scripts/update-e2e $(BUILD)

bench: build
	scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
