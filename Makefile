# The two commands a newcomer needs: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
LOCAL_DIR := .local/state
BIND ?= 127.0.0.1:8081
JOBS ?= $(shell nproc)

UI_DIR := $(if $(wildcard web/index.html),web,)

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@scripts/install-deps.sh

# Warnings are errors here (and so in CI); a plain `cmake` configure leaves them warnings.
$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTOVI_WERROR=ON

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@mkdir -p $(LOCAL_DIR)
	@echo "Starting tovi-local-api on http://$(BIND)/ (state files in $(LOCAL_DIR)$(if $(UI_DIR),$(comma) setup interface from $(UI_DIR)))"
	$(BUILD_DIR)/tovi-local-api --bind $(BIND) \
	  --state-path $(LOCAL_DIR)/bootstrap-state.json \
	  --draft-path $(LOCAL_DIR)/setup/staged-config.json \
	  --secret-path $(LOCAL_DIR)/setup/staged-secrets.json \
	  --progress-path $(LOCAL_DIR)/setup/install-progress.json \
	  $(if $(UI_DIR),--setup-ui-dir $(UI_DIR))

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	cmake --build $(BUILD_DIR) --target benchmarks -j $(JOBS)

# Minutes of slow clients, descriptor floods, stalled streams, kill -9 during
# saves and concurrent clients against the real binary; figures at the end.
.PHONY: soak
soak: configure
	cmake --build $(BUILD_DIR) --target tovi-local-api -j $(JOBS)
	/usr/bin/python3 bench/soak/soak.py --binary $(BUILD_DIR)/tovi-local-api

clean:
	rm -rf $(BUILD_DIR)

# Sanitizer suites, the release build and fuzzing, each in the directory of
# its preset (CMakePresets.json, whose test presets hold the sanitizer options).
FUZZ_SECONDS ?= 20
FUZZ_TARGETS ?= http_request json_request state_files redaction smtp_reply

.PHONY: test-asan test-tsan release fuzz

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

test-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# Builds the fuzz targets and runs each for FUZZ_SECONDS on its seed corpus.
fuzz:
	@scripts/install-deps.sh fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

comma := ,
