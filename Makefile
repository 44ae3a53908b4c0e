# Front door. `make run` shows the program on its built-in demo; `make test` sets up
# everything and runs the whole suite.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

DEB_PACKAGES := cmake ninja-build g++ pkg-config git \
  libcurl4-openssl-dev libssl-dev openssl libutf8proc-dev libcpp-httplib-dev nlohmann-json3-dev \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  lua5.4 clang-19 libclang-rt-19-dev clang-format python3 \
  chromium nodejs dpkg-dev file desktop-file-utils python3-pil patchelf \
  libdbus-1-dev dbus-daemon python3-dbus-next
# The Windows build and its tests under Wine; `make run` does without them.
DEB_PACKAGES_WINDOWS := g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
  binutils-mingw-w64-x86-64 wine wine64 nsis osslsigncode

.PHONY: deps deps-windows build build-windows windows-package tray-screenshot test clang sanitize tsan fuzz bench run clean format format-check \
  install uninstall package linux-package

# Where `make install` puts the program (bin/), its menu entry and its icon (share/).
PREFIX ?= /usr/local

# apt_install: installs those of the listed Debian packages that are missing. Only root can run
# apt-get: a normal user's install goes through sudo, and without sudo the line to run as root
# is printed instead.
define apt_install
	@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  as_root=; \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:" $$missing; \
	  elif command -v sudo >/dev/null; then \
	    echo "Installing through sudo, as only root can run apt-get (it may ask for your password):" $$missing; \
	    as_root=sudo; \
	  else \
	    echo "Missing Debian packages, which only root can install. Run as root, then make again:"; \
	    echo "  apt-get update && apt-get install --no-install-recommends" $$missing; \
	    exit 1; \
	  fi; \
	  $$as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

deps:
	$(call apt_install,$(DEB_PACKAGES))
	@if [ -f tests/browser/package.json ] && [ ! -d tests/browser/node_modules/playwright-core ]; then \
	  cd tests/browser && npm ci --no-audit --no-fund --silent; \
	fi

deps-windows: deps
	$(call apt_install,$(DEB_PACKAGES_WINDOWS))
	@bash cmake/windows/deps.sh

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

# The Windows build (MinGW-w64); its tests run under Wine and use the Linux build's stand-in.
build-windows: build deps-windows
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)

# Wine's taskbar with the notification-area icon, synced and then with a notice's balloon:
# build/tray-shots/tray-synced.png and tray-attention.png, on a virtual screen.
DEB_PACKAGES_SCREENSHOT := xvfb x11-apps curl
tray-screenshot: build-windows
	$(call apt_install,$(DEB_PACKAGES_SCREENSHOT))
	bash tools/wine_tray_screenshot.sh

# build/windows/package/: a portable zip and the per-user NSIS installer.
windows-package: build-windows
	bash packaging/windows/package.sh build/windows

# A Windows test that fails is run once more: under Wine at full parallelism a test program has
# been seen, 3 times in about 30 runs, to start and end with no output or to be killed mid-run,
# and to pass on every rerun. A test that fails twice still fails; the Linux suites get no rerun.
test: build build-windows
	ctest --preset release -j $(JOBS)
	ctest --preset windows -j $(JOBS) --repeat until-pass:2

# The suite built by clang-19, whose warnings and standard-library checks differ from g++'s.
clang: deps
	cmake --preset clang >/dev/null
	cmake --build --preset clang -j $(JOBS)
	ctest --preset clang -j $(JOBS)

sanitize: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)
	ctest --preset debug -j $(JOBS)

tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	bash fuzz/run.sh build/fuzz $${FUZZ_SECONDS:-60}

bench: build
	bash bench/run.sh

run: build
	bash tools/demo.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

# Fails, naming the files, when any source differs from .clang-format.
format-check: deps
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')

# Installs what `make build` built; run that first (as yourself), then this (as root for a
# system prefix). DESTDIR stages the files elsewhere, as packagers do.
install:
	@test -x build/release/bin/grimtally-autosync || { echo "Nothing built yet: run make build first."; exit 1; }
	cmake --install build/release --prefix "$(PREFIX)"
	@cp build/release/install_manifest.txt build/release/installed-files.txt

# Removes exactly what the last `make install` from this checkout put in place.
uninstall:
	cmake -DMANIFEST=build/release/installed-files.txt -P cmake/Uninstall.cmake

# build/package/grimtally-autosync_<version>_<arch>.deb
package: build
	cpack --config build/release/CPackConfig.cmake -B build/package
	@ls build/package/*.deb

# build/linux-package/grimtally-autosync-<version>-linux-<arch>.tar.gz: the program with its
# libraries and install.sh, for a home folder on any Linux (the Steam Deck: no apt, root read-only).
linux-package: build
	bash packaging/linux/portable.sh build/release build/linux-package

clean:
	rm -rf build
