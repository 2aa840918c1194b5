# The two commands of the README. Both install what is missing, then build.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps bench clean

run: build
	$(BUILD_DIR)/bin/tarvoltnetwork --demo

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	scripts/install-deps

bench: build
	$(BUILD_DIR)/bin/tarvolt_bench

clean:
	rm -rf $(BUILD_DIR)
