# Entry points for operators, developers and CI; everything else is plain CMake.
JOBS ?= $(shell nproc)

.PHONY: run test test-all test-tsan build-dev build-tsan build-fuzz build-package bench bench-cluster clean

run:
	sh scripts/install-deps.sh
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	@test -f build/release/config.json || echo '{"upload_root": "uploads", "port": 5001}' > build/release/config.json
	@echo "config.json, users.json and the photos (uploads/) are in $(CURDIR)/build/release"
	cd build/release && ./photo-intake

# The quick tests: unit and service tests (a few seconds).
test: build-dev
	ctest --preset dev -j $(JOBS) -LE 'fault|load|fuzz|package|cluster|browser'

# Every test, with crash rounds, slow clients and fuzzing (a few minutes),
# then the unit and service tests again under ThreadSanitizer. Every tree the
# tests need is built first, so that no build competes with running tests.
test-all: build-dev build-tsan build-fuzz build-package
	ctest --preset dev -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

test-tsan: build-tsan
	ctest --preset tsan -j $(JOBS)

build-tsan:
	sh scripts/install-deps.sh --test
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)

# The libFuzzer targets (clang) and the tree the package is made from.
build-fuzz:
	sh scripts/install-deps.sh --test
	FUZZ_OUT=$(CURDIR)/build/fuzz bash tests/fuzz/run.sh 0

build-package:
	cmake -S . -B build/package -DCMAKE_BUILD_TYPE=Release -DPHOTO_INTAKE_TESTS=OFF >/dev/null
	cmake --build build/package -j $(JOBS) >/dev/null

build-dev:
	sh scripts/install-deps.sh --test
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

bench:
	sh scripts/install-deps.sh --bench
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	sh bench/run.sh

# Two instances on CephFS, on GlusterFS and on one local disk (root).
bench-cluster:
	sh scripts/install-deps.sh --test
	sh scripts/install-deps.sh --bench
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	sh bench/cluster.sh

clean:
	rm -rf build
