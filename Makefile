# Front end for the CMake build. `make test` installs what is missing, builds and runs
# every test; `make demo` runs the daemon on a bundled demo camera.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests at once: most of them wait on a daemon, a peer or a clock rather than compute, so
# a machine of two cores runs four of them at a time (the whole suite then takes about
# half the time it would two at a time).
TEST_JOBS ?= $(shell [ $(JOBS) -lt 4 ] && echo 4 || echo $(JOBS))
CMAKE_FLAGS ?=
# What `make` and `make install` give users, and what `make bench` measures: the
# optimised Release build. Sanitizer and fuzz builds keep debug information instead, so
# that their reports point at source lines.
BUILD_TYPE ?= Release
CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

.PHONY: all deps deps-test build test test-asan test-tsan check-threads test-service bench bench-hardening scenes fuzz fuzz-build fuzz-smoke fuzz-run demo install deb clean

all: deps
	$(MAKE) build

# What building and the demo need; the tests, fuzzing, the real-driver test and the
# benchmarks add their own packages below.
deps:
	bash scripts/install-deps build demo

deps-test:
	bash scripts/install-deps build demo test fuzz vivid

$(BUILD)/CMakeCache.txt:
	$(CONFIGURE)

# Configured every time, so that a tree made earlier with another type is brought back.
build:
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS)

# `build` configures again, so that a build folder made before the test packages were
# installed picks up GoogleTest and the benchmark library.
test: deps-test
	$(MAKE) build
	$(MAKE) fuzz-smoke
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

# Every fuzz target built with clang and run briefly on its seeds.
fuzz-smoke:
	@if command -v clang++ >/dev/null; then \
	  $(MAKE) fuzz-build && bash scripts/run-fuzzers build-fuzz 3; \
	else echo "fuzz-smoke: clang++ is not installed, fuzz targets not built"; fi

# The Debian package and its service on a real systemd (a Debian 12 guest under qemu,
# cached in $(BUILD)/service-guest): 2 to 6 minutes, 3 more the first time. Needs root.
test-service:
	bash scripts/install-deps build deb service
	$(MAKE) build
	bash tests/service/service_test.sh $(BUILD); rc=$$?; [ $$rc = 0 ] || [ $$rc = 77 ]

test-asan: deps-test
	$(MAKE) build BUILD=build-asan BUILD_TYPE=RelWithDebInfo CMAKE_FLAGS="-DKESTAL_ASAN=ON -DKESTAL_BENCH=OFF"
	cd build-asan && LSAN_OPTIONS="suppressions=$(CURDIR)/tests/lsan.supp" ctest --output-on-failure -j $(JOBS) --timeout 900

test-tsan: deps-test
	$(MAKE) build BUILD=build-tsan BUILD_TYPE=RelWithDebInfo CMAKE_FLAGS="-DKESTAL_TSAN=ON -DKESTAL_BENCH=OFF"
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) --timeout 900

# The same build as `make` and `make install`.
bench:
	bash scripts/install-deps build bench
	$(MAKE) build
	BENCH_REPETITIONS=$(BENCH_REPETITIONS) BENCH_OUT=$(BENCH_OUT) bash scripts/run-benchmarks $(BUILD)

# The scene set (tests/scenes) against the daemon of the same build: per clip and in
# total, the false events and the late or missed events of the defaults, of the best
# settings found without the scene options and of the scene options (about two minutes,
# and half a gigabyte of memory for the clips' pictures).
# SCENES_ARGS passes options to the runner, e.g. SCENES_ARGS=--direct (in process, in
# seconds) or SCENES_ARGS="--clips rain,snow --markdown".
scenes: deps-test
	$(MAKE) build
	$(BUILD)/tests/scenes/kestal-scenes $(SCENES_ARGS)

# What the hardening flags cost the detection: bench_detect with and without them, in
# turns (BENCH_ROUNDS=3 unless set; about 3 minutes a round).
bench-hardening:
	bash scripts/install-deps build bench
	$(MAKE) build
	bash scripts/bench-hardening $(BUILD) $(BENCH_ROUNDS)

fuzz:
	bash scripts/install-deps build fuzz
	$(MAKE) fuzz-build

fuzz-build:
	$(MAKE) build BUILD=build-fuzz BUILD_TYPE=RelWithDebInfo CMAKE_FLAGS="-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKESTAL_FUZZ=ON -DKESTAL_TESTS=OFF -DKESTAL_BENCH=OFF"

# The lock contracts (base/thread_safety.h) checked by clang's thread-safety analysis:
# the daemon is compiled without optimisation and not linked beyond its binary, in
# a minute or two; any breach is an error.
check-threads:
	cmake -S . -B build-threads -DCMAKE_BUILD_TYPE=None -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DKESTAL_THREAD_CHECK=ON -DKESTAL_TESTS=OFF \
	  -DKESTAL_BENCH=OFF -DKESTAL_HARDENING=OFF
	cmake --build build-threads -j $(JOBS) --target kestal

fuzz-run: fuzz
	bash scripts/run-fuzzers build-fuzz 30

demo: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target kestal
	bash scripts/demo $(OUT)

install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# A Debian package of the binary, the example configuration, the manual page, the
# service unit and its system user, installed below /usr.
deb:
	bash scripts/install-deps build deb
	$(MAKE) build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf build build-asan build-tsan build-fuzz build-nohardening
