# kestrel — build, test and run.
#   make run        install what is missing, build, run the demo
#   make test       install what is missing, build, run the whole suite (unit
#                   and end to end) on the release build
#   make check      everything CI runs: make test, a real Prometheus scraping
#                   kestrel (make prometheus-check), the benchmarks' build, the
#                   suite under ASan + UBSan and under TSan, the packages under
#                   systemd in a container (scripts/systemd-check), the arm64
#                   build and its suite under qemu-user (scripts/check-arm64)
#   make prometheus-check  Debian's prometheus scrapes build/kestrel with the
#                   shipped alert rules (scripts/prometheus-check) alone
#   make deb        the Debian packages kestrel and kestrel-tools into build/deb/
#   make deb-arm64  the same packages for arm64, cross-built, into build/deb/
#   make check-arm64  the arm64 build and its suite under qemu-user alone
#   make build      Release build of the service and the tools into build/
#                   (the service is build/kestrel); make test adds the suite
#   make tsan       the suite under ThreadSanitizer
#   make bench      the micro-benchmarks
#   make fuzz       the fuzz targets, a short run each: FUZZ_SECONDS=120 for longer
#                   runs, FUZZ_RUNS=10000000 for a number of executions instead,
#                   FUZZ_TARGETS="config_fuzzer health_fuzzer" for some only

JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja
WERROR     := $(if $(CI),-DKESTREL_WERROR=ON,)
CTEST      := ctest --output-on-failure -j $(JOBS) --timeout 300
SAN_ENV    := ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1 \
              UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
              TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Demo identity for `make run`.
DEMO_ENV   := KAVO_RSU_NR=2401 KAVO_RSU_TSB_TYPE=zurid4

.PHONY: deps deps-package build build-all test check test-release test-asan tsan check-arm64 run bench fuzz clean deb deb-arm64 systemd-check \
        prometheus-check

# What the build and the suite need; the packaging and container tools only
# for the targets that make packages.
deps:
	@scripts/install-deps

deps-package:
	@scripts/install-deps --package

build: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release $(WERROR)
	cmake --build build -j $(JOBS) --target programs

test: build
	cmake --build build -j $(JOBS) --target suite
	cd build && $(CTEST)

# Kept by its old name for whoever still calls it.
test-release: test

check: test prometheus-check build-all test-asan tsan systemd-check check-arm64

# A real Prometheus scrapes the built service, with the alert rules the
# package ships loaded (packaging/prometheus).
prometheus-check: build
	scripts/prometheus-check

# Everything the release tree has, the benchmarks included, so that they keep
# compiling.
build-all: build
	cmake --build build -j $(JOBS)

test-asan: deps
	cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKESTREL_SANITIZE=address,undefined -DKESTREL_BUILD_BENCH=OFF $(WERROR)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(SAN_ENV) $(CTEST)

deb: deps-package
	scripts/build-deb

deb-arm64: deps-package
	scripts/build-deb --arch arm64

check-arm64: build
	scripts/check-arm64

# Builds the packages and boots them under systemd in a container; says in
# one line why not where the machine cannot (not root, no nspawn).
systemd-check: deps-package
	scripts/systemd-check --build

tsan: deps
	cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKESTREL_SANITIZE=thread -DKESTREL_BUILD_BENCH=OFF $(WERROR)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && $(SAN_ENV) setarch $$(uname -m) -R $(CTEST)

run: build
	scripts/run-demo

bench: build-all
	@for b in build/bench/*_bench; do [ -x "$$b" ] && "$$b" --benchmark_min_time=0.2 || exit 1; done

FUZZ_SECONDS ?= 30
FUZZ_RUNS    ?=
FUZZ_TARGETS ?=

fuzz:
	@scripts/install-deps --fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_RUNS=$(FUZZ_RUNS) scripts/fuzz $(FUZZ_TARGETS)

clean:
	rm -rf build build-asan build-tsan build-fuzz build-arm64
