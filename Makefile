# Front door: the real build is CMake (see CMakePresets.json).
.PHONY: all build service deps test-deps test asan-test run demo bench clean install package

all: build

# What building and running need (the demo's SFTP server included); the tests add their servers
# and the browser.
deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

# The service, and the unit tests when GoogleTest is installed.
build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release

# The service alone.
service: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target vantorel

# Every test: unit tier through CTest and the page's modules through Node, then the black-box
# tier through pytest.
test: test-deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release
	@ctest --preset release
	@node --test tests/web/
	@VANTOREL_BIN=$(CURDIR)/build/vantorel /usr/bin/python3 -m pytest -q tests/integration
	@$(MAKE) --no-print-directory fuzz-smoke

# Both tiers against the AddressSanitizer + UndefinedBehaviorSanitizer build.
asan-test: test-deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@ctest --preset asan
	@VANTOREL_BIN=$(CURDIR)/build-asan/vantorel /usr/bin/python3 -m pytest -q tests/integration

# The service with your own .env and environment; the demo when no SFTP server is configured.
run: service
	@scripts/run

# The service against a local demo SFTP server with sample files; prints curl lines to try.
demo: service
	@scripts/demo

# Benchmarks against OpenSSH, rclone and nginx on loopback (as root; BENCH_QUICK=1 for a short run).
bench: build
	@scripts/install-deps --bench
	@VANTOREL_BIN=$(CURDIR)/build/vantorel /usr/bin/python3 bench/bench.py

# The binary to PREFIX/bin; the example settings and the unit (ExecStart pointing there) to
# PREFIX/share/vantorel. DESTDIR stages as usual.
PREFIX ?= /usr/local
install: build
	@DESTDIR=$(DESTDIR) cmake --install build --prefix $(PREFIX)

# A Debian package, $(PACKAGE_DIR)/vantorel_<version>_<arch>.deb: binary in /usr/bin, unit in
# /lib/systemd/system (left disabled), settings in /etc/vantorel. Install: apt install ./<file>.
PACKAGE_DIR ?= build-package
package: deps
	@cmake -S . -B $(PACKAGE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOREL_TESTS=OFF \
		-DCMAKE_INSTALL_PREFIX=/usr -DVANTOREL_UNIT_DIR=/lib/systemd/system >/dev/null
	@cmake --build $(PACKAGE_DIR) --target package

clean:
	rm -rf build build-debug build-asan build-fuzz build-package

# libFuzzer targets (fuzz/, built by the CMake preset fuzz with clang in build-fuzz/): each runs
# FUZZ_SECONDS on a temporary copy of its seeds; crash inputs land in build-fuzz/artifacts/.
.PHONY: fuzz fuzz-smoke
FUZZ_SECONDS ?= 60

fuzz:
	@scripts/install-deps --fuzz
	@fuzz/run $(FUZZ_SECONDS)

# Five seconds a target: the targets build and hold on their seeds and a little beyond.
fuzz-smoke:
	@scripts/install-deps --fuzz
	@FUZZ_SEED=1 fuzz/run 5
