# The two commands of the README: `make run` and `make test`. Both install
# what they need first (scripts/install-deps is idempotent and quick when
# everything is in place).
BUILD      ?= build
ASAN_BUILD ?= $(BUILD)/asan
PREFIX     ?= $(HOME)/.local
CMAKE_ARGS ?=
JOBS       ?= $(shell nproc)

.PHONY: all deps configure build asan run run-update test test-unit test-integration test-wayland test-gnome test-kwin test-page test-sql test-e2e bench install clean \
        release update-tree deb test-deb fuzz \
        build-windows test-windows

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVANE_SANITIZE=ON \
	  -DKELVANE_BUILD_SHELL=OFF -DKELVANE_WERROR=ON $(CMAKE_ARGS)

asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The tracker with the local backend and its demo account.
run: build
	@scripts/run

# As `make run`, with devstack offering the next patch version, built and
# signed here: the tracker shows the update banner at launch, installs it
# (under ~/.local) and restarts as the new version.
run-update: build
	@scripts/build-update-tree $(BUILD) >/dev/null
	@scripts/release --dev --build $(BUILD)/update-next
	@KELVANE_PUBLISH=$(BUILD)/update-next/release scripts/run

# Every test: native unit tests (sanitizer build), native integration tests,
# page unit tests, the backend migrations on PostgreSQL and end-to-end tests,
# each layer in its own headless session.
test: build asan update-tree build-windows
	@scripts/test-all

test-unit: asan
	@scripts/test-all unit

test-integration: build
	@scripts/test-all integration

# The Wayland layers in a headless sway.
test-wayland: build
	@scripts/test-all wayland

# The Windows native layer, cross-built with mingw-w64 (build/windows), and
# its tests under wine.
build-windows: deps
	@WINDOWS_BUILD=$(BUILD)/windows JOBS=$(JOBS) scripts/build-windows

test-windows: build-windows
	@WINDOWS_BUILD=$(BUILD)/windows scripts/test-all windows

# The GNOME paths in a headless GNOME Shell.
test-gnome: build
	@scripts/test-all gnome

# The KDE Plasma paths against a virtual KWin.
test-kwin: build
	@scripts/test-all kwin

test-page: deps
	@scripts/test-all page

# The backend migrations on a throwaway PostgreSQL cluster.
test-sql: deps
	@scripts/test-all sql

test-e2e: build update-tree
	@scripts/test-all e2e

bench: build
	@scripts/bench

# Every fuzz target for FUZZ_SECONDS each (default 600), built with clang in
# build/fuzz; prints executions and crashes per target. `make test` replays
# the seed corpus (fuzz/corpus) in the unit tests.
FUZZ_SECONDS ?= 600
fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_BUILD=$(BUILD)/fuzz scripts/fuzz

# The self-extracting Linux installer, the Debian package, their signatures
# and latest.json, in $(BUILD)/release, built without test hooks in
# $(BUILD)/release-tree (scripts/release has the options).
release: build
	@scripts/release --build $(BUILD)

# The Debian package (with the rest of the release), from the release build.
deb: release

# The package and the release build: lintian, AppStream, its files, and the
# unpacked program under the test desktop.
test-deb: build
	@scripts/test-all deb

# The next patch version's tracker, which the self-update test installs over
# this build's.
update-tree: build
	@scripts/build-update-tree $(BUILD) >/dev/null

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
