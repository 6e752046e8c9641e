# The two commands a newcomer needs: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
BIND ?= 127.0.0.1:8081
# The simulated appliance of `make run`: its root (kept between runs) and the
# loopback ports of the stand-ins for the LLM provider, Telegram, Discord and SMTP.
APPLIANCE_DIR ?= .local/appliance
SIM_HTTP_PORT ?= 18080
SIM_SMTP_PORT ?= 2525
JOBS ?= $(shell nproc)

UI_DIR := $(if $(wildcard web/index.html),web,)

.PHONY: all deps configure build run test bench clean web-deps

all: build

deps:
	@scripts/install-deps.sh

# Warnings are errors here (and so in CI); a plain `cmake` configure leaves them warnings.
$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTOVI_WERROR=ON

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The service on a simulated appliance under $(APPLIANCE_DIR), never the host's
# own files or programs; Ctrl-C stops everything it started.
run: build
	sim/run --binary $(BUILD_DIR)/tovi-local-api --root $(APPLIANCE_DIR) --bind $(BIND) \
	  --http-port $(SIM_HTTP_PORT) --smtp-port $(SIM_SMTP_PORT) $(if $(UI_DIR),--ui $(UI_DIR))

# The browser driver of the interface tests (playwright-core, pinned in
# package-lock.json; it uses Debian's chromium and downloads no browser),
# installed again only when the lock file is newer than node_modules.
node_modules/.package-lock.json: package-lock.json | deps
	PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund

web-deps: node_modules/.package-lock.json

test: build web-deps
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The service beside nginx on loopback (wrk, event streams, RSS, start-up), and
# an install run and its rerun on the simulated appliance with a 20,000-file,
# 300 MB runtime tree (time, bytes written): one table with the goals beside the
# figures. Measure on an otherwise idle machine. BENCH_ARGS=--quick for a smoke
# run of a few seconds per round and a small tree. The microbenchmarks:
# cmake --build $(BUILD_DIR) --target benchmarks.
BENCH_ARGS ?=
bench: build
	@scripts/install-deps.sh bench
	/usr/bin/python3 bench/run.py --binary $(BUILD_DIR)/tovi-local-api --stream-client $(BUILD_DIR)/bench/stream_client \
	  $(BENCH_ARGS)

# Minutes of slow clients, descriptor floods, stalled streams, kill -9 during
# saves and concurrent clients against the real binary; figures at the end.
.PHONY: soak
soak: configure
	cmake --build $(BUILD_DIR) --target tovi-local-api -j $(JOBS)
	/usr/bin/python3 bench/soak/soak.py --binary $(BUILD_DIR)/tovi-local-api

clean:
	rm -rf $(BUILD_DIR)

# The Debian package tovi-hermes-local-api (cmake/Packaging.cmake, packaging/):
# a Release build of the service alone in $(PACKAGE_BUILD_DIR) with the /usr
# prefix, CPack, then lintian (errors and warnings fail). Prints the .deb's path.
PACKAGE_BUILD_DIR ?= build-package

.PHONY: package
package: deps
	cmake -S . -B $(PACKAGE_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DTOVI_TESTS=OFF -DTOVI_BENCHMARKS=OFF -DTOVI_WERROR=ON
	cmake --build $(PACKAGE_BUILD_DIR) -j $(JOBS)
	packaging/build-deb.sh $(PACKAGE_BUILD_DIR)

# The Pi's package, cross compiled here (preset arm64, in build-arm64/) with
# Debian's aarch64 compiler and the :arm64 libraries; the binary must be an
# AArch64 ELF before it is packaged.
.PHONY: package-arm64
package-arm64:
	@scripts/install-deps.sh arm64
	cmake --preset arm64
	cmake --build --preset arm64 -j $(JOBS)
	scripts/check-elf-arch.sh build-arm64/tovi-local-api AArch64
	packaging/build-deb.sh build-arm64 --arch arm64

# Sanitizer suites, the release build and fuzzing, each in the directory of
# its preset (CMakePresets.json, whose test presets hold the sanitizer options).
FUZZ_SECONDS ?= 20
FUZZ_TARGETS ?= http_request json_request state_files redaction smtp_reply

.PHONY: test-asan test-tsan release release-clang fuzz

test-asan: deps web-deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

test-tsan: deps web-deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# The whole tree as a Release build with clang, warnings as errors.
release-clang:
	@scripts/install-deps.sh clang
	cmake --preset release-clang
	cmake --build --preset release-clang -j $(JOBS)

# Builds the fuzz targets and runs each for FUZZ_SECONDS on its seed corpus.
fuzz:
	@scripts/install-deps.sh fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

