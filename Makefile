# Two entry points for a fresh Debian 12 machine: `make run` and `make test`.
BUILD      ?= build
BUILD_SAN  ?= build-san
BUILD_FUZZ ?= build-fuzz
BUILD_WINDOWS ?= build-windows
# Seconds each fuzz target mutates under `make fuzz`.
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: deps build build-san build-fuzz run run-companion package test test-fast tidy tidy-all \
        fuzz fuzz-seeds bench format format-check clean windows windows-deps windows-engine

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPEXORA_WINDOWS_OUT=$(abspath $(BUILD_WINDOWS))/out $(CMAKE_ARGS)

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

# The house style (clang-tidy, .clang-tidy), then every test, first on the optimised build, then
# under ASan + UBSan, then each fuzz target over its whole corpus, and last the Windows engine
# (from `make windows`) under Wine, driven by the optimised build's tests.
test: build build-san build-fuzz tidy windows
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE wine
	cd $(BUILD_SAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -LE no-sanitize
	cd $(BUILD_FUZZ) && ctest --output-on-failure -j $(JOBS) -L fuzz
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L wine

test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Each fuzz target for FUZZ_SECONDS, keeping what it learns in $(BUILD_FUZZ)/fuzz-work.
fuzz: build-fuzz
	bash fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

# Writes the seed corpora of fuzz/corpus again (they are kept in the repository).
fuzz-seeds: build-fuzz
	$(BUILD_FUZZ)/fuzz/fuzz_make_seeds fuzz/corpus

# Builds only the engine and the benchmarks (with the floor server), then prints their tables.
BENCH_TARGETS = pexora-engine pexora_floor_server pexora_http_bench pexora_busy_bench \
                pexora_tunnel_bench

bench: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target $(BENCH_TARGETS)
	bash bench/run.sh $(BUILD)

# clang-tidy over our own sources of the optimised build and the fuzz targets; a file that passed
# and has not changed since (nor its headers, nor .clang-tidy) is not checked again, in this
# checkout or any other on the machine (the record is kept in ~/.cache/pexora-tidy).
tidy: build build-fuzz
	python3 scripts/tidy.py -j $(JOBS) $(BUILD) $(BUILD_FUZZ)

# The same over every file, whatever passed before.
tidy-all: build build-fuzz
	python3 scripts/tidy.py --all -j $(JOBS) $(BUILD) $(BUILD_FUZZ)

# The Windows x64 cross-build (MinGW-w64): the pinned libraries of third_party/ built into
# $(BUILD_WINDOWS)/deps/prefix (a step whose sources have not changed is not built again), the
# engine against them in $(BUILD_WINDOWS)/engine, and the folder to ship, $(BUILD_WINDOWS)/out:
# pexora-engine.exe and the DLLs it needs.
windows-deps:
	@bash scripts/install-deps.sh --windows

windows: windows-deps
	bash scripts/windows/build-deps.sh $(BUILD_WINDOWS)
	cmake -S . -B $(BUILD_WINDOWS)/engine -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DPEXORA_BUILD_SHELL=OFF \
	  -DPEXORA_WINDOWS_PREFIX=$(abspath $(BUILD_WINDOWS))/deps/prefix $(CMAKE_ARGS)
	cmake --build $(BUILD_WINDOWS)/engine -j 2 --target pexora-engine
	bash scripts/windows/gather.sh $(BUILD_WINDOWS)

# The former name of the engine's step, kept for scripts that still call it.
windows-engine: windows

FORMAT_FILES = find common engine devtunnel net shell tests bench fuzz -not -path '*/node_modules/*' \
                 \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' \)

format:
	$(FORMAT_FILES) | xargs clang-format -i

# Fails, naming each place, where a file differs from what `make format` would write.
format-check: deps
	$(FORMAT_FILES) | xargs clang-format --dry-run -Werror

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_FUZZ)
