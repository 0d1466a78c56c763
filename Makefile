# Quillbox: `make run` builds and starts the program, `make test` builds and
# runs every test, `make package` builds the .deb. Each installs what it
# needs first (scripts/setup.sh run or test).
BUILD_DIR ?= build
WERROR := $(if $(CI),ON,OFF)
# Where `cmake --install` and the .deb put the program; the program knows it
# is the installed one when it runs from $(PREFIX)/bin/quillbox.
PREFIX ?= /usr
CONFIGURE = cmake -S . -B $(BUILD_DIR) -G Ninja -DQUILLBOX_WERROR=$(WERROR) -DCMAKE_INSTALL_PREFIX=$(PREFIX)

.PHONY: all build run test package sanitize clean

all: build

build:
	bash scripts/setup.sh run
	$(CONFIGURE)
	cmake --build $(BUILD_DIR)

# The program's path comes from the build (scripts/run.sh reads it), so
# this line and the test that starts the program as `make run` does agree.
run:
	bash scripts/setup.sh run
	$(CONFIGURE)
	cmake --build $(BUILD_DIR) --target quillbox
	bash scripts/run.sh $(BUILD_DIR)

test:
	bash scripts/setup.sh test
	$(CONFIGURE) -DQUILLBOX_TESTS=ON
	cmake --build $(BUILD_DIR)
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j 2

# build/quillbox_<version>_<arch>.deb, installing under /usr; `make test`
# validates it (scripts/check_package.sh).
package: build
	cd $(BUILD_DIR) && cpack -G DEB

# The unit and integration tests under AddressSanitizer with
# UndefinedBehaviorSanitizer, then under ThreadSanitizer (the browser tests
# are left out: they drive Chromium, not our code), then each fuzz target
# for QUILLBOX_FUZZ_SECONDS (30 by default) with clang's libFuzzer. Not part
# of `make test`: each flavour is a full build of its own.
sanitize:
	bash scripts/setup.sh test
	bash scripts/sanitize.sh asan tsan fuzz

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz
