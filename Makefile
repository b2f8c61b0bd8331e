# Set-up, build, run and test. `make run` and `make test` do everything on a
# fresh Debian 12 machine, installing what is missing first. `make daemon`
# builds only the daemon executable and its child watcher, for a host without a
# desktop.

BUILD_DIR ?= build
TSAN_DIR ?= build-tsan
DAEMON_DIR ?= build-daemon
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 30
PROTO_FUZZ_SECONDS ?= 15
JOBS ?= $(shell nproc)
# The tests spend about half their time waiting on the programs they start
# (agents, git, ssh, the app's window), so twice as many run at once as
# there are jobs.
TEST_JOBS ?= $(shell echo $$((2 * $(JOBS))))
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# What the daemon executable needs to build, and the programs it runs
# (git, gh, ssh); no GTK, WebKitGTK or display server.
DAEMON_DEBS := g++ cmake ninja-build pkg-config make git gh openssh-client \
  libboost1.81-dev nlohmann-json3-dev libicu-dev libyaml-cpp-dev libgit2-dev \
  libcli11-dev libspdlog-dev libexpected-dev libssl-dev
DEBS := $(DAEMON_DEBS) openssh-server \
  libgtk-3-dev libwebkit2gtk-4.1-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  xvfb xauth clang clang-format lld procps locales-all \
  fish tcsh zsh dash

.PHONY: all deps daemon-deps build daemon run test bench clean agents-deps tsan fuzz format format-check

all: build

# Installs the missing ones of the packages $(1) (and nodejs and npm when
# $(2) is "node"); `apt-get update` runs only then.
define install_missing_debs
	@missing=""; \
	for p in $(1); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ "$(2)" = node ]; then \
	  command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || missing="$$missing nodejs npm"; \
	fi; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -q && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -q --no-install-recommends $$missing; \
	fi
endef

deps:
	$(call install_missing_debs,$(DEBS),node)

daemon-deps:
	$(call install_missing_debs,$(DAEMON_DEBS),)

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The daemon executable alone, in a build directory of its own, configured
# without the desktop, the tests and the benchmarks, and without debug
# information: it is copied to every host. The configuration is applied on
# every run, so an older build directory gets it too.
DAEMON_CMAKE_FLAGS := -DVELKOR_DESKTOP=OFF -DVELKOR_BUILD_TESTS=OFF -DVELKOR_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"

daemon: daemon-deps
	cmake -S . -B $(DAEMON_DIR) -G Ninja $(DAEMON_CMAKE_FLAGS)
	cmake --build $(DAEMON_DIR) -j $(JOBS) --target velkor-drom-daemon velkor-child-watcher
	@echo "built $(DAEMON_DIR)/velkor-drom-daemon and $(DAEMON_DIR)/velkor-child-watcher"

# The scripted test agents' packages, and the agent SDK bundled into one
# module that the agents load (tests/support/agents/sdk.mjs).
agents-deps:
	@cd tests/support/agents && if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then npm ci --no-audit --no-fund; fi
	@cd tests/support/agents && if [ ! -f node_modules/.bundle/acp.mjs ] || [ node_modules/.package-lock.json -nt node_modules/.bundle/acp.mjs ]; then \
	  node_modules/.bin/esbuild @agentclientprotocol/sdk --bundle --format=esm --platform=node \
	    --log-level=warning --outfile=node_modules/.bundle/acp.mjs; fi

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "make run: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); start it from a graphical session" >&2; \
	  exit 1; \
	fi
	./$(BUILD_DIR)/velkor-drom app

# The store tests again under ThreadSanitizer, in a build directory of their
# own that builds only that binary.
$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) -G Ninja -DVELKOR_TSAN=ON -DVELKOR_BUILD_TESTS=OFF -DVELKOR_BUILD_BENCH=OFF

tsan: deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS) --target workflow_store_tsan_tests

test: format-check build agents-deps tsan
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600
	cd $(TSAN_DIR) && ctest --output-on-failure --timeout 600
	@if command -v clang++ >/dev/null 2>&1; then $(MAKE) --no-print-directory fuzz; else echo "clang++ not found: fuzzing skipped"; fi

# The C and C++ sources, formatted with the project's .clang-format:
# `make format` rewrites them, `make test` first checks that none differs.
FORMAT_FILES = $(shell find src tests bench fuzz -name node_modules -prune -o \
  \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print)

format: deps
	clang-format -i $(FORMAT_FILES)

format-check: deps
	@clang-format --dry-run -Werror $(FORMAT_FILES) || \
	  { echo "format-check: the files above differ from .clang-format; run make format" >&2; exit 1; }

# libFuzzer targets (clang only): the JSON reader runs for FUZZ_SECONDS, the
# frame readers for PROTO_FUZZ_SECONDS, both at once (each fuzzer is one
# process, so two cores are both busy); new inputs go to the build dir, the
# committed seeds under fuzz/corpus are only read.
fuzz:
	cmake -S fuzz -B $(FUZZ_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_SRC=$(CURDIR)/src
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	mkdir -p $(FUZZ_DIR)/corpus/json_reader $(FUZZ_DIR)/corpus/proto_frame
	@$(FUZZ_DIR)/json_reader_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -artifact_prefix=$(FUZZ_DIR)/ \
	  $(FUZZ_DIR)/corpus/json_reader fuzz/corpus/json_reader > $(FUZZ_DIR)/json_reader_fuzz.log 2>&1 & json=$$!; \
	$(FUZZ_DIR)/proto_frame_fuzz -max_total_time=$(PROTO_FUZZ_SECONDS) -timeout=10 -artifact_prefix=$(FUZZ_DIR)/ \
	  $(FUZZ_DIR)/corpus/proto_frame fuzz/corpus/proto_frame > $(FUZZ_DIR)/proto_frame_fuzz.log 2>&1 & frame=$$!; \
	failed=0; \
	for run in json_reader:$$json proto_frame:$$frame; do \
	  name=$${run%%:*}; \
	  if wait $${run##*:}; then tail -n 1 $(FUZZ_DIR)/$${name}_fuzz.log; \
	  else echo "$${name}_fuzz failed:"; tail -n 80 $(FUZZ_DIR)/$${name}_fuzz.log; failed=1; fi; \
	done; \
	exit $$failed

# The default build only checks that each benchmark compiles; this builds
# and runs them.
bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benches
	@for b in $(BUILD_DIR)/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD_DIR) $(TSAN_DIR) $(DAEMON_DIR)
