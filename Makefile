# Two entry points for a fresh Debian 12 machine: `make run` and `make test`.
BUILD      ?= build
BUILD_SAN  ?= build-san
BUILD_FUZZ ?= build-fuzz
BUILD_WINDOWS ?= build-windows
# Seconds each fuzz target mutates under `make fuzz`.
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: deps deps-engine deps-test deps-shell deps-browser deps-windows build build-san build-fuzz \
        run run-companion package test test-fast test-san test-fuzz test-wine tidy tidy-all \
        fuzz fuzz-seeds bench format format-check clean windows windows-deps windows-engine

# Each list of deps/ is installed only by the targets that use it (scripts/install-deps.sh).
deps:
	@bash scripts/install-deps.sh
deps-engine:
	@bash scripts/install-deps.sh engine
deps-test:
	@bash scripts/install-deps.sh engine test
deps-shell:
	@bash scripts/install-deps.sh engine shell
deps-browser:
	@bash scripts/install-deps.sh browser
deps-windows:
	@bash scripts/install-deps.sh windows

# Each tree is configured once, and again only when a setting a target names differs from its
# cache (scripts/configure.sh). The optimised tree builds the tests and the shell when their
# packages are there at its first configure (`make run` installs neither), and a target that
# needs them turns them on.
configure = bash scripts/configure.sh $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPEXORA_WINDOWS_OUT=$(abspath $(BUILD_WINDOWS))/out $(1) $(CMAKE_ARGS)
configure-san = bash scripts/configure.sh $(BUILD_SAN) -DCMAKE_BUILD_TYPE=Debug -DPEXORA_SANITIZE=ON \
  -DPEXORA_BUILD_TESTS=ON -DPEXORA_BUILD_SHELL=ON -DPEXORA_WINDOWS_OUT=$(abspath $(BUILD_WINDOWS))/out $(CMAKE_ARGS)
# The libFuzzer targets (clang, ASan + UBSan), in a tree of their own.
configure-fuzz = CC=clang CXX=clang++ bash scripts/configure.sh $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=Debug \
  -DPEXORA_FUZZ=ON $(CMAKE_ARGS)

# Everything of the optimised tree: both programs, every test, the benchmarks.
build: deps-test deps-shell
	$(call configure,-DPEXORA_BUILD_TESTS=ON -DPEXORA_BUILD_SHELL=ON)
	cmake --build $(BUILD) -j $(JOBS)

build-san: deps-test deps-shell
	$(configure-san)
	cmake --build $(BUILD_SAN) -j $(JOBS)

build-fuzz: deps-test
	$(configure-fuzz)
	cmake --build $(BUILD_FUZZ) -j $(JOBS)

# Starts the device engine in the foreground (Ctrl-C stops it): only the engine's packages, only
# the engine and its phone module built.
run: deps-engine
	@$(call configure)
	cmake --build $(BUILD) -j $(JOBS) --target pexora-engine
	$(BUILD)/engine/pexora-engine

# The desktop shell, which starts the engine beside it.
run-companion: deps-shell
	@$(call configure,-DPEXORA_BUILD_SHELL=ON)
	cmake --build $(BUILD) -j $(JOBS) --target pexora-companion pexora-engine
	$(BUILD)/shell/pexora-companion

# A Debian package of both programs in $(BUILD) (pexora-companion_<version>_<arch>.deb); it needs
# only the two programs built, and cpack rebuilds nothing.
package: deps-shell
	@$(call configure,-DPEXORA_BUILD_SHELL=ON)
	cmake --build $(BUILD) -j $(JOBS) --target pexora-engine pexora-companion
	cd $(BUILD) && cpack -G DEB

# Every test, once (scripts/test-all.sh): the whole suite under ASan + UBSan in $(BUILD_SAN),
# each fuzz target over its corpus in $(BUILD_FUZZ), and the Windows engine under Wine, driven
# from $(BUILD_SAN); beside them, at the lowest priority, the Windows cross-build and then the
# house style (clang-tidy over the files of both trees, each file once). The optimised tree is
# not part of it: it is the tree of `make run`, `make package`, `make test-fast` and `make bench`.
test: deps
	$(configure-san)
	$(configure-fuzz)
	bash scripts/test-all.sh $(BUILD_SAN) $(BUILD_FUZZ) $(JOBS)

# The same runs one at a time.
test-san: build-san
	cd $(BUILD_SAN) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) -LE wine

test-fuzz: build-fuzz
	cd $(BUILD_FUZZ) && ctest --output-on-failure -j $(JOBS) -L fuzz

test-wine: build-san windows
	cd $(BUILD_SAN) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) -L wine

ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The quick loop while working: the optimised tree, every test but the Wine ones; no sanitizers,
# no fuzz tree, no tidy, no Windows.
test-fast: build deps-browser
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE wine

# Each fuzz target for FUZZ_SECONDS, keeping what it learns in $(BUILD_FUZZ)/fuzz-work.
fuzz: build-fuzz
	bash fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

# Writes the seed corpora of fuzz/corpus again (they are kept in the repository).
fuzz-seeds: build-fuzz
	$(BUILD_FUZZ)/fuzz/fuzz_make_seeds fuzz/corpus

# Builds only the engine and the benchmarks (with the floor server), then prints their tables.
BENCH_TARGETS = pexora-engine pexora_floor_server pexora_http_bench pexora_busy_bench \
                pexora_tunnel_bench

bench: deps-test
	@$(call configure,-DPEXORA_BUILD_TESTS=ON)
	cmake --build $(BUILD) -j $(JOBS) --target $(BENCH_TARGETS)
	bash bench/run.sh $(BUILD)

# clang-tidy over our own sources (those of the sanitizer tree, and the fuzz targets'); a file that passed
# and has not changed since (nor its headers, nor .clang-tidy) is not checked again, in this
# checkout or any other on the machine (the record is kept in ~/.cache/pexora-tidy).
tidy: build-san build-fuzz
	python3 scripts/check-house.py
	python3 scripts/tidy.py -j $(JOBS) $(BUILD_SAN) $(BUILD_FUZZ)

# The same over every file, whatever passed before.
tidy-all: build-san build-fuzz
	python3 scripts/check-house.py
	python3 scripts/tidy.py --all -j $(JOBS) $(BUILD_SAN) $(BUILD_FUZZ)

# The Windows x64 cross-build (MinGW-w64): the pinned libraries of third_party/ built into
# $(BUILD_WINDOWS)/deps/prefix (a step whose sources have not changed is not built again), the
# engine against them in $(BUILD_WINDOWS)/engine, and the folder to ship, $(BUILD_WINDOWS)/out:
# pexora-engine.exe and the DLLs it needs.
windows-deps: deps-windows

windows: windows-deps
	bash scripts/windows/build-deps.sh $(BUILD_WINDOWS)
	cmake -S . -B $(BUILD_WINDOWS)/engine -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DPEXORA_BUILD_SHELL=OFF \
	  -DPEXORA_WINDOWS_PREFIX=$(abspath $(BUILD_WINDOWS))/deps/prefix $(CMAKE_ARGS)
	cmake --build $(BUILD_WINDOWS)/engine -j 2 --target pexora-engine
	bash scripts/windows/gather.sh $(BUILD_WINDOWS)

# The former name of the engine's step, kept for scripts that still call it.
windows-engine: windows

FORMAT_FILES = find base common engine devtunnel net shell tests bench fuzz -not -path '*/node_modules/*' \
                 \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' \)

format:
	$(FORMAT_FILES) | xargs clang-format -i

# Fails, naming each place, where a file differs from what `make format` would write.
format-check: deps-test
	$(FORMAT_FILES) | xargs clang-format --dry-run -Werror

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_FUZZ)
