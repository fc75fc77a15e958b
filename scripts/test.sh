#!/bin/sh
# Runs every test of tallowgate on a Debian 12 machine, as root:
#   1. installs the packages the build and the tests need (apt-get);
#   2. builds the tree (Release) and runs the unit tests, the tests against
#      the real kernel in network namespaces, and the end-to-end tests with
#      a real Kea server and real DHCP clients;
#   3. runs the tests that need 802.1Q VLAN links (label "vlan") inside one
#      boot of a qemu guest whose kernel has them (scripts/vm-run.sh);
#   4. builds again with AddressSanitizer and UndefinedBehaviorSanitizer and
#      runs the unit tests once more;
#   5. builds the tests of the code that runs on several threads with
#      ThreadSanitizer and runs them;
#   6. runs each fuzz target under AFL++ for 15 s (FUZZ_SECONDS) on its
#      seed corpus (scripts/fuzz.sh).
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

scripts/install-deps.sh --e2e

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTALLOWGATE_TESTS=ON -DTALLOWGATE_BENCH=ON -DTALLOWGATE_WERROR=ON
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs" -LE 'e2e|vlan')
(cd build && ctest --output-on-failure -L e2e)
(cd build && ../scripts/vm-run.sh --timeout 900 -- ctest --output-on-failure -L vlan)

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTALLOWGATE_SANITIZE=ON -DTALLOWGATE_TESTS=ON -DTALLOWGATE_BENCH=OFF -DTALLOWGATE_WERROR=ON
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" -L unit)

# ThreadSanitizer over the tests of what runs on several threads: the
# queues, the event loop, the log sink, signals and reload, the capture's
# reader, the metrics endpoint's server thread. Only those test programs are built, to keep the run short; each
# runs under timeout, so that a hung test fails the run instead of holding it.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLOWGATE_TSAN=ON -DTALLOWGATE_TESTS=ON -DTALLOWGATE_BENCH=OFF -DTALLOWGATE_WERROR=ON
cmake --build build-tsan -j"$jobs" --target base_test log_test process_test relay_test packet_netns_test metrics_test
for t in base_test log_test process_test relay_test packet_netns_test metrics_test; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" timeout 900 build-tsan/tests/$t --gtest_brief=1
done

# Every fuzz target under AFL++ for a bounded time on its seed corpus (and
# on what earlier runs in build-fuzz/ found); any crash or hang fails.
scripts/fuzz.sh -t "${FUZZ_SECONDS:-15}"
echo "tallowgate: all tests passed"
