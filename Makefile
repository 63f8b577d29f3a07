# Thin wrapper around CMake. `make demo` builds the program alone and runs it on the bundled
# example, `make test` builds and runs the whole test suite.
BUILD_DIR ?= build/release
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Warnings are errors under CI (CI=true in its environment).
WERROR := $(if $(CI),ON,OFF)

.PHONY: all deps configure build program test demo bench clean

all: build

# Installs the toolchain and test libraries when a machine lacks them.
deps:
	@bash tools/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DKNOTWISE_WERROR=$(WERROR) >/dev/null

# Everything: the program, the tests, the link checks and the benchmarks.
build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The program alone.
program: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target knotwise

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

demo: program
	@rm -rf build/demo && mkdir -p build/demo
	cd build/demo && ../../$(BUILD_DIR)/knotwise ../../examples/growth.dat growth.out \
		< ../../examples/growth.answers
	@echo
	@echo "Files written in build/demo:"
	@ls -l build/demo

bench: build
	@for b in $(BUILD_DIR)/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build
