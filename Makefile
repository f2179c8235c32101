# Quillet: the commands of the README. Each installs what the machine lacks.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all run test build asan-build fuzz-build demo bench fuzz install clean

all: build

build:
	@scripts/install-deps build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

asan-build:
	@scripts/install-deps build
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUILLET_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The libFuzzer targets: clang, address and undefined-behaviour sanitizers.
fuzz-build:
	@scripts/install-deps fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUILLET_SANITIZE=ON -DQUILLET_FUZZ=ON >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target quillet_fuzzers

run: build
	$(BUILD)/Quillet/quillet

# A simulated scanner and Quillet together in a private network namespace.
demo:
	@scripts/install-deps demo
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target quillet quillet-scanner-sim quillet_pictures
	scripts/demo $(BUILD)

# The drawer into PREFIX (default ~/.local/share/quillet), with a menu entry
# and ~/.local/bin/quillet-scan.
install:
	@scripts/install-deps build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target quillet quillet-scan quillet_pictures quillet_poppler quillet_qpdf
	PREFIX="$(PREFIX)" scripts/install $(BUILD)

# Every test in both builds, and each fuzz target for a few seconds.
test:
	@scripts/install-deps test
	@$(MAKE) --no-print-directory build asan-build fuzz-build
	@scripts/run-tests $(BUILD) $(ASAN_BUILD) --label fuzz $(FUZZ_BUILD)

# Each fuzz target for FUZZ_SECONDS (default 60); prints executions and
# coverage, exits non-zero when a target found a crash, a leak or a hang.
fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz $(FUZZ_BUILD)

# Figures against curl, scanimage and simple-scan; passes or fails nothing.
bench:
	@scripts/install-deps bench
	@$(MAKE) --no-print-directory build
	scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
