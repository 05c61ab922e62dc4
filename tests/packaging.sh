#!/bin/sh
# Builds the way a packager does, in a scratch build tree: without
# GoogleTest, without -Werror, with another default work directory; and with
# the tests turned off.
set -eu
source_dir=$1
scratch=$2 # $3: the version

rm -rf "$scratch"
mkdir -p "$scratch"

cmake -S "$source_dir" -B "$scratch/no-gtest" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DDESC_CONVERT_WERROR=OFF -DKORVEL_WORK_PATH_DEFAULT=/var/lib/korvel >"$scratch/no-gtest.log"
grep -q "GoogleTest not found: the tests are off" "$scratch/no-gtest.log"
grep -q -- "-Werror" "$scratch/no-gtest/CMakeFiles/desc_convert.dir/flags.make" &&
    { echo "-Werror is still on"; exit 1; }
cmake --build "$scratch/no-gtest" >/dev/null
"$scratch/no-gtest/desc_convert" --help | grep -q "(default: /var/lib/korvel)"
grep -q "/var/lib/korvel" "$scratch/no-gtest/desc_convert.1"
strings "$scratch/no-gtest/desc_convert" | grep -q "/usr/local/korvel" &&
    { echo "a default path of its own stays in the binary"; exit 1; }
[ -e "$scratch/no-gtest/bench/desc_convert_bench" ] ||
    { echo "the benchmark needs no GoogleTest, yet it was not built"; exit 1; }

# A packager's flags stand alone: no build type of ours is added after them,
# and warnings are not errors unless asked.
CXXFLAGS=-O0 cmake -S "$source_dir" -B "$scratch/flags" -DBUILD_TESTING=OFF >"$scratch/flags.log"
flags=$scratch/flags/CMakeFiles/desc_convert.dir/flags.make
grep -q -- "-O0" "$flags" || { echo "the packager's CXXFLAGS are lost"; exit 1; }
grep -q -- "-O2" "$flags" && { echo "a build type's flags follow the packager's"; exit 1; }
grep -q -- "-Werror" "$flags" && { echo "-Werror is on by default"; exit 1; }

cmake -S "$source_dir" -B "$scratch/off" -DBUILD_TESTING=OFF >"$scratch/off.log"
cmake --build "$scratch/off" >/dev/null
"$scratch/off/desc_convert" --version | grep -qx "desc_convert $3"
[ ! -e "$scratch/off/tests" ] || { echo "the tests were configured with BUILD_TESTING=OFF"; exit 1; }
echo "packaged builds: fine"
