# Set-up and everyday commands. Each target installs what the build needs when
# it is missing, then configures, builds and runs.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PRESET ?= release
CTEST_FLAGS ?= --output-on-failure

.PHONY: all setup build test demo bench dist clean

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
	@for b in build/$(PRESET)/bench/*; do [ -x "$$b" ] && "$$b"; done

# Release packages in dist/: the Windows DLLs (stripped, summed) as a zip and
# the Linux install tree as a tarball.
dist:
	@bash scripts/dist.sh

clean:
	rm -rf build dist
