# The two commands of the README:
#   make run   sets everything up and runs the application on the local backend
#   make test  sets everything up and runs every test layer
# BUILD_TYPE: Debug, Release or RelWithDebInfo; QV_WERROR=OFF for compilers whose
# warnings differ from GCC 12's.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
QV_WERROR ?= ON
JOBS ?= $(shell nproc)

.PHONY: run test build deps clean

deps:
	bash tools/install-deps.sh
	bash tools/npm-deps.sh
	bash tools/copy-vendor.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQV_WERROR=$(QV_WERROR)
	cmake --build $(BUILD_DIR) -j$(JOBS)

run: build
	bash tools/run-app.sh $(BUILD_DIR)

test: build
	bash tools/run-tests.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
