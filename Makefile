# The two commands of the README: `make run` and `make test`.
GENERATOR ?= Ninja
CMAKE_FLAGS ?=
# SANITIZE=1 builds and tests with AddressSanitizer and UndefinedBehaviorSanitizer.
ifeq ($(SANITIZE),1)
BUILD ?= build-sanitize
CMAKE_FLAGS += -DTESSAVON_SANITIZE=ON -DTESSAVON_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS ?= detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1:suppressions=$(CURDIR)/scripts/ubsan-suppressions
else
BUILD ?= build
endif
# LEAN=1 builds only to run the suite once, as CI does: no benchmarks, no
# debugger information beyond the line tables that a sanitizer's stack
# traces need, and the plain build optimised at -O1 rather than -O2 (together
# they halve a heavy file's compile time); the sanitizer build without
# UndefinedBehaviorSanitizer's null and alignment checks (40 % of its heavy
# files' compile time); linked with lld; the test programs and the layers
# that allow it compiled as unity builds (half their compile time, but a
# rebuild after one change recompiles a whole batch); and a warning in the
# project's own code fails the build (TESSAVON_WERROR). Read when a build
# folder is first configured.
ifeq ($(LEAN),1)
CMAKE_FLAGS += -DTESSAVON_BUILD_BENCH=OFF -DTESSAVON_LINKER=lld -DTESSAVON_UNITY_BUILD=ON \
  -DTESSAVON_WERROR=ON
ifeq ($(SANITIZE),1)
CMAKE_FLAGS += -DTESSAVON_DEBUG_INFO=lines -DTESSAVON_SANITIZE_POINTER_CHECKS=OFF
else
CMAKE_FLAGS += -DTESSAVON_DEBUG_INFO=none -DTESSAVON_OPTIMIZE=1
endif
endif

.PHONY: deps whisper build run test suite bench clean

deps:
	bash scripts/install-deps

# whisper.cpp with ggml is built once, optimised and without sanitizers, into
# $(WHISPER_BUILD) and installed under it; every build folder (plain,
# sanitizer, run) links that copy instead of compiling its own. (Its package
# file insists on a bin folder, which a static build leaves out.) Its source
# changes only when scripts/install-deps unpacks another pinned one, so it is
# built and installed again only when the source's stamp differs from the one
# it was last installed from, or a file it installed is gone.
WHISPER_BUILD ?= build-whisper
WHISPER_PREFIX = $(abspath $(WHISPER_BUILD))/prefix
WHISPER_SOURCE_STAMP = third_party/whisper.cpp/.tessavon-source
WHISPER_STAMP = $(WHISPER_BUILD)/installed-source
CMAKE_FLAGS += -DTESSAVON_WHISPER_PREFIX=$(WHISPER_PREFIX)
whisper: deps
	if [ ! -f $(WHISPER_BUILD)/CMakeCache.txt ]; then \
	  cmake -S third_party/whisper.cpp -B $(WHISPER_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_INSTALL_PREFIX=$(WHISPER_PREFIX) -DBUILD_SHARED_LIBS=OFF \
	    -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_EXAMPLES=OFF -DWHISPER_BUILD_SERVER=OFF \
	    -DWHISPER_CURL=OFF -DWHISPER_SDL2=OFF -DGGML_OPENMP=OFF >/dev/null; \
	fi
	if ! cmp -s $(WHISPER_SOURCE_STAMP) $(WHISPER_STAMP) || [ ! -d $(WHISPER_PREFIX)/bin ] || \
	  ! (while IFS= read -r f; do [ -e "$$f" ] || exit 1; done) 2>/dev/null <$(WHISPER_BUILD)/install_manifest.txt; then \
	  rm -f $(WHISPER_STAMP) && \
	  cmake --build $(WHISPER_BUILD) && \
	  cmake --install $(WHISPER_BUILD) >$(WHISPER_BUILD)/install.log && \
	  mkdir -p $(WHISPER_PREFIX)/bin && \
	  cp $(WHISPER_SOURCE_STAMP) $(WHISPER_STAMP); \
	fi

$(BUILD)/build.ninja: | whisper
	cmake -S . -B $(BUILD) -G $(GENERATOR) $(CMAKE_FLAGS)

build: deps whisper $(BUILD)/build.ninja
	cmake --build $(BUILD)

# `make run` starts the stand-in service on loopback and runs the program
# against it with private XDG folders under $(RUN_DIR), whose settings.json
# points at the stand-in. No account needed. The web view trusts no CA of
# ours, so the stand-in speaks plain http on a fixed loopback port. The
# program is tessavon-run of the same build folder as `make test`: the same
# objects linked with that address as the service's default web origin
# (TESSAVON_RUN_ORIGIN), so its stand-in portal page holds the portal's
# grants and nothing is compiled twice.
# Without a display it stops before it builds the program or writes the
# desktop entries into the home folder, since the program could not start.
RUN_PORT ?= 47800
RUN_ORIGIN = http://127.0.0.1:$(RUN_PORT)
RUN_DIR = $(abspath $(BUILD))/run
RUN_PROGRAM = $(abspath $(BUILD))/run-program/tessavon

run: deps whisper $(BUILD)/build.ninja
	if [ -n "$$DISPLAY" ]; then \
	  if command -v xdpyinfo >/dev/null && ! xdpyinfo >/dev/null 2>&1; then \
	    echo "make run: the display $$DISPLAY does not answer, so Tessavon cannot start there" >&2; exit 1; \
	  fi; \
	elif [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "make run: there is no display to show Tessavon on (DISPLAY is not set)" >&2; exit 1; \
	fi
	grep -qx 'TESSAVON_RUN_ORIGIN:STRING=$(RUN_ORIGIN)' $(BUILD)/CMakeCache.txt || \
	  cmake -S . -B $(BUILD) -DTESSAVON_RUN_ORIGIN=$(RUN_ORIGIN) >/dev/null
	cmake --build $(BUILD) --target tessavon-run tessavon-standin
	if [ -f scripts/install-desktop-entries ]; then bash scripts/install-desktop-entries $(RUN_PROGRAM); fi
	mkdir -p $(RUN_DIR)/config $(RUN_DIR)/data $(RUN_DIR)/state
	$(BUILD)/tessavon-standin $(RUN_DIR)/standin $(RUN_DIR)/config/tessavon/settings.json --http $(RUN_PORT) & \
	standin=$$!; trap 'kill $$standin 2>/dev/null' EXIT INT TERM; \
	for i in $$(seq 100); do \
	  [ -s $(RUN_DIR)/standin/standin-origin ] && break; kill -0 $$standin 2>/dev/null || break; sleep 0.1; \
	done; \
	if [ ! -s $(RUN_DIR)/standin/standin-origin ]; then echo "make run: no stand-in service serves $(RUN_ORIGIN)" >&2; exit 1; fi; \
	XDG_CONFIG_HOME=$(RUN_DIR)/config XDG_DATA_HOME=$(RUN_DIR)/data XDG_STATE_HOME=$(RUN_DIR)/state \
	XDG_CACHE_HOME=$(RUN_DIR)/cache \
	$(RUN_PROGRAM)

# No test is run again: a test that fails now and then shows a race to mend.
test: build
	$(MAKE) --no-print-directory suite

# The checks and the suite on what is already built: `make test` without its
# build (CI runs the plain suite while the sanitizer build compiles).
suite:
	python3 scripts/check-layers
	python3 scripts/check-errors
	python3 scripts/check-versions
	bash scripts/check-format
	bash scripts/with-desktop ctest --test-dir $(BUILD) --output-on-failure -j $$(nproc)

# Each benchmark runs in a private desktop of its own (scripts/with-desktop):
# those that draw, capture the screen or record need its X server, window
# manager and sound server, and none lands on the user's screen or hears the
# user's microphone. The Python benchmarks make their own.
bench: build
	for b in $(BUILD)/*_bench; do bash scripts/with-desktop $$b; done
	python3 bench/idle_bench.py --build $(BUILD)
	python3 bench/recording_bench.py --build $(BUILD)
	python3 bench/live_flood_bench.py --build $(BUILD)
	python3 bench/long_text_bench.py --build $(BUILD)

clean:
	rm -rf $(BUILD)
