# Set-up and everyday commands. Each target installs what the build needs when
# it is missing, then configures, builds and runs.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PRESET ?= release
CTEST_FLAGS ?= --output-on-failure

.PHONY: all setup build test demo bench gallery dist clean

all: build

setup:
	@bash scripts/setup.sh

build: setup
	cmake --preset $(PRESET) -DOT_WERROR=ON
	cmake --build build/$(PRESET) -j $(JOBS)

test: build
	ctest --test-dir build/$(PRESET) -j $(JOBS) $(CTEST_FLAGS)

demo: build
	@bash scripts/demo.sh build/$(PRESET)

bench: build
	@bash scripts/bench.sh build/$(PRESET)
	@if [ -d build/$(PRESET)/python/othost ]; then PYTHONPATH=build/$(PRESET)/python /usr/bin/python3 bench/python/bench_binding.py; fi
	@if [ -d build/$(PRESET)/python/othost ]; then /usr/bin/python3 bench/memory/bench_memory.py build/$(PRESET); fi
	@/usr/bin/python3 bench/play/bench_play_load.py build/$(PRESET)
	@if [ -d build/$(PRESET)/python/othost ]; then PYTHONPATH=build/$(PRESET)/python /usr/bin/python3 bench/python/bench_sweep.py; fi

gallery: build
	@bash scripts/gallery.sh build/$(PRESET)

# Release packages in dist/: the Windows DLLs (stripped, summed) as a zip and
# the Linux install tree as a tarball, the same bytes for the same commit
# (scripts/dist-check.sh rebuilds them in a clean clone and compares).
dist:
	@bash scripts/dist.sh

clean:
	rm -rf build dist
