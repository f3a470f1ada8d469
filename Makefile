# Entry points. Each installs what is missing, configures and builds first.
BUILD ?= build
BUILD_ASAN ?= build-sanitize
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps deps-window configure build test run test-sanitize bench clean check-format

all: build

deps:
	@scripts/install-deps.sh

# Only what the window's build and start need (see run).
deps-window:
	@scripts/install-deps.sh window

# The build directory with everything, the tests and the benchmarks
# included. One that `make run` made without them is configured again, now
# that their packages are installed.
configure: deps
	@if [ ! -f $(BUILD)/build.ninja ] || \
	    grep -qx 'QUORVANE_BUILD_TESTS:BOOL=OFF' $(BUILD)/CMakeCache.txt; then \
	  echo "cmake -S . -B $(BUILD) -G Ninja -DQUORVANE_BUILD_TESTS=ON -DQUORVANE_BUILD_BENCHMARKS=ON $(CMAKE_FLAGS)"; \
	  cmake -S . -B $(BUILD) -G Ninja -DQUORVANE_BUILD_TESTS=ON -DQUORVANE_BUILD_BENCHMARKS=ON $(CMAKE_FLAGS); \
	fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Every test, headless.
test: build
	QT_QPA_PLATFORM=offscreen ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The command line over the vendor's Linux driver library, fetched from the
# npm package QUORVANE_VENDOR_PACKAGE names and linked against the simulated
# module's libusb-1.0 face (scripts/vendor-library-test.sh); skipped, with a
# line that says why, without the variable or the registry.
.PHONY: test-vendor
test-vendor: build
	scripts/vendor-library-test.sh $(BUILD)

# The whole test suite again with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON -DQUORVANE_BUILD_BENCHMARKS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

# Every C++ source follows .clang-format (scripts/check-format.sh --fix FILE
# formats one).
check-format:
	@scripts/install-deps.sh format
	scripts/check-format.sh

# The window on the simulated module. Builds only the window, the simulated
# module's library and the example's writer (and what they link), and
# installs only their packages: a fresh build directory is configured without
# the tests and the benchmarks, whose packages are not needed here; `make
# test` and `make build` add them to the same directory.
WINDOW_TARGETS = quorvane quorvane-sim quorvane-mkrbf
run: deps-window
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  echo "cmake -S . -B $(BUILD) -G Ninja -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_BENCHMARKS=OFF $(CMAKE_FLAGS)"; \
	  cmake -S . -B $(BUILD) -G Ninja -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_BENCHMARKS=OFF $(CMAKE_FLAGS); \
	fi
	cmake --build $(BUILD) -j $(JOBS) --target $(WINDOW_TARGETS)
	scripts/run-window.sh $(BUILD)

# Speed of a whole configuration run against the simulated module, and how
# late nSTATUS may rise for each run still to configure.
bench: build
	$(BUILD)/bin/engine_benchmark
	$(BUILD)/bin/nstatus_margin
	@if [ -x $(BUILD)/bin/real_pace ]; then $(BUILD)/bin/real_pace; fi

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)

# The window, the command line, the simulated driver DLL and the tests
# cross-built for 32-bit Windows with mingw-w64 and run under wine (the
# window's tests on a virtual X display).
BUILD_WINDOWS ?= build-windows
.PHONY: test-windows package-windows
test-windows:
	BUILD_WINDOWS=$(BUILD_WINDOWS) JOBS=$(JOBS) scripts/test-windows.sh

# The Windows packages, 32-bit and 64-bit: in $(BUILD_WINDOWS),
# quorvane-VERSION-windows-i686.zip and ...-x86_64.zip with the programs, the
# simulated module with its benches, the Windows README, the licences and the
# manual, and the per-user setups quorvane-VERSION-windows-ARCH-setup.exe with
# the same files (cmake/windows/package.cmake).
package-windows:
	scripts/install-deps.sh windows
	cmake -S cmake/windows -B $(BUILD_WINDOWS)/i686 -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-mingw32.cmake
	cmake --build $(BUILD_WINDOWS)/i686 -j $(JOBS) --target package-windows
	cmake -S cmake/windows -B $(BUILD_WINDOWS)/x86_64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-mingw64.cmake
	cmake --build $(BUILD_WINDOWS)/x86_64 -j $(JOBS) --target package-windows

# Installs the programs, the driver libraries, the udev rule, the manual
# pages, the shell completion, the desktop entry, the MIME type, the AppStream
# metadata and the icons under PREFIX (as root); DESTDIR=/some/folder stages
# them there. Installed for real, udev and the desktop's databases learn them.
PREFIX ?= /usr/local
.PHONY: install package
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)
	@if [ -z "$(DESTDIR)" ]; then sh packaging/postinst configure; \
	 sh packaging/update-desktop.sh $(PREFIX)/share; fi
	@echo "Installed under $(DESTDIR)$(PREFIX)."

# The Debian package $(BUILD)/quorvane_<version>_<architecture>.deb.
package: build
	cmake --build $(BUILD) --target package
	@ls $(BUILD)/quorvane_*.deb

# Fuzzing with clang's libFuzzer, in a build of its own (everything compiled
# with the fuzzer's coverage, AddressSanitizer and UndefinedBehaviorSanitizer).
# `make fuzz` runs each target for FUZZ_SECONDS and keeps the corpus it grows
# in $(BUILD_FUZZ)/corpus; `make fuzz-ci` runs each for FUZZ_CI_SECONDS on a
# scratch copy of the committed corpus and fails on any finding.
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 300
FUZZ_CI_SECONDS ?= 60
FUZZ_TARGETS = fuzz_bench fuzz_runs fuzz_usb_receive fuzz_options
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer

.PHONY: fuzz fuzz-ci fuzz-build
fuzz-build:
	@scripts/install-deps.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUORVANE_FUZZ=ON -DQUORVANE_BUILD_UI=OFF -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_BENCHMARKS=OFF \
	  "-DCMAKE_C_FLAGS=$(FUZZ_FLAGS)" "-DCMAKE_CXX_FLAGS=$(FUZZ_FLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
	  "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined"
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target $(FUZZ_TARGETS)

fuzz: fuzz-build
	fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_SECONDS) grow

fuzz-ci: fuzz-build
	fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_CI_SECONDS) ci
