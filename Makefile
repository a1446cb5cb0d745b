# The two commands of the README: `make run` and `make test`.
BUILD ?= build
GENERATOR ?= Ninja
CMAKE_FLAGS ?=

.PHONY: deps build run test bench clean

deps:
	bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G $(GENERATOR) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD)

run: build
	if [ -f scripts/install-desktop-entries ]; then bash scripts/install-desktop-entries $(abspath $(BUILD))/tessavon; fi
	$(BUILD)/tessavon

test: build
	bash scripts/with-desktop ctest --test-dir $(BUILD) --output-on-failure -j $$(nproc)

bench: build
	for b in $(BUILD)/*_bench; do $$b; done

clean:
	rm -rf $(BUILD)
