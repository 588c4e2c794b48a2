# Quick start:
#   make demo    build, then run a transfer on the embedded default
#   make check   build both configurations and run every test
.PHONY: all deps build build-asan check check-default check-asan demo bench clean

all: build

deps:
	bash .ci/deps

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default

build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan

check-default: build
	ctest --preset default

check-asan: build-asan
	ctest --preset asan

check: check-default check-asan

demo: build
	./build/default/bin/wendaris demo

bench: build
	bash bench/run

clean:
	rm -rf build
