# Quillbox: `make run` builds and starts the program, `make test` builds and
# runs every test, `make package` builds the .deb. Each installs what it needs first
# (scripts/setup.sh).
BUILD_DIR ?= build
WERROR := $(if $(CI),ON,OFF)
# Where `cmake --install` and the .deb put the program; the program knows it
# is the installed one when it runs from $(PREFIX)/bin/quillbox.
PREFIX ?= /usr

.PHONY: all setup configure build run test package sanitize clean

all: build

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DQUILLBOX_WERROR=$(WERROR) -DCMAKE_INSTALL_PREFIX=$(PREFIX)

build: configure
	cmake --build $(BUILD_DIR)

run: build
	bash scripts/run.sh ./$(BUILD_DIR)/src/quillbox

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j 2

# build/quillbox_<version>_<arch>.deb, installing under /usr; `make test`
# validates it (scripts/check_package.sh).
package: build
	cd $(BUILD_DIR) && cpack -G DEB

# The unit and integration tests under AddressSanitizer with
# UndefinedBehaviorSanitizer, then under ThreadSanitizer (the browser tests
# are left out: they drive Chromium, not our code). Not part of `make test`:
# each flavour is a full build of its own.
sanitize: setup
	bash scripts/sanitize.sh asan tsan

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan
