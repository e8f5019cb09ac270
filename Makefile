# The two commands: `make run` builds and starts the viewer, `make test` builds
# and runs every test. Everything else is CMake, in build/.
.PHONY: run test snapshots bench clean

run:
	@scripts/run.sh

test:
	@scripts/test.sh

snapshots:
	@scripts/snapshots.sh

bench:
	@scripts/bench.sh $(ARGS)

clean:
	rm -rf build
