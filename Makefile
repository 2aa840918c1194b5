# The two commands of the README. Both install what is missing, then build.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps bench clean test-sanitize test-asan test-tsan

run: build
	$(BUILD_DIR)/bin/tarvoltnetwork --demo

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	scripts/install-deps

# The whole test suite built with the address and undefined-behaviour sanitizers, then the server tests
# (threads, worker processes) built with the thread sanitizer; each in its own build folder, at -O1 with
# assertions on, without the benchmarks. A finding fails the run.
SANITIZE_CONFIGURE = cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1" \
	-DTARVOLT_BENCHMARKS=OFF
ASAN_FLAGS = -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer
export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1

test-sanitize: test-asan test-tsan

test-asan: deps
	$(SANITIZE_CONFIGURE) -B build-asan -DCMAKE_CXX_FLAGS="$(ASAN_FLAGS)"
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	$(SANITIZE_CONFIGURE) -B build-tsan -DCMAKE_CXX_FLAGS="-fsanitize=thread"
	cmake --build build-tsan -j $(JOBS) --target server_tests process_tests bridge_tests tarvoltnetwork
	cd build-tsan && ctest --output-on-failure -j $(JOBS) -E '_NOT_BUILT|include_rules'

bench: build
	$(BUILD_DIR)/bin/tarvolt_bench

clean:
	rm -rf $(BUILD_DIR)
