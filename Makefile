# Two entry points for a fresh Debian 12 machine: `make run` and `make test`.
BUILD      ?= build
BUILD_SAN  ?= build-san
BUILD_FUZZ ?= build-fuzz
# Seconds each fuzz target mutates under `make fuzz`.
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: deps build build-san build-fuzz run run-companion package test test-fast fuzz fuzz-seeds bench format clean

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD_SAN)/build.ninja: | deps
	cmake -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPEXORA_SANITIZE=ON $(CMAKE_ARGS)

build-san: deps $(BUILD_SAN)/build.ninja
	cmake --build $(BUILD_SAN) -j $(JOBS)

# The libFuzzer targets (clang, ASan + UBSan), in a tree of their own.
$(BUILD_FUZZ)/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPEXORA_FUZZ=ON $(CMAKE_ARGS)

build-fuzz: deps $(BUILD_FUZZ)/build.ninja
	cmake --build $(BUILD_FUZZ) -j $(JOBS)

# Starts the device engine in the foreground (Ctrl-C stops it).
run: build
	$(BUILD)/engine/pexora-engine

run-companion: build
	$(BUILD)/shell/pexora-companion

# A Debian package of both programs in $(BUILD) (pexora-companion_<version>_<arch>.deb); it needs
# only the two programs built, and cpack rebuilds nothing.
package: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target pexora-engine pexora-companion
	cd $(BUILD) && cpack -G DEB

# Every test, first on the optimised build, then under ASan + UBSan, then each fuzz target over
# its whole corpus.
test: build build-san build-fuzz
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(BUILD_SAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -LE no-sanitize
	cd $(BUILD_FUZZ) && ctest --output-on-failure -j $(JOBS) -L fuzz

test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Each fuzz target for FUZZ_SECONDS, keeping what it learns in $(BUILD_FUZZ)/fuzz-work.
fuzz: build-fuzz
	bash fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

# Writes the seed corpora of fuzz/corpus again (they are kept in the repository).
fuzz-seeds: build-fuzz
	$(BUILD_FUZZ)/fuzz/fuzz_make_seeds fuzz/corpus

bench: build
	bash bench/run.sh $(BUILD)

format:
	find engine shell tests bench fuzz -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' | grep -v node_modules | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_FUZZ)
