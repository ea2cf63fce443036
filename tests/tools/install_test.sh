#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a fresh prefix, moves the prefix elsewhere (both the CMake package and
# the pkg-config file must follow it), then builds a small C program against it once through
# find_package(vesk) and once through pkg-config, and runs both; the same for a C program of
# the follower (find_package(vesk COMPONENTS follow), pkg-config vesk-follow); and builds the vendor client
# example with its tests against the test kit, once through find_package(vesk COMPONENTS
# testing) and once through pkg-config (vesk-testing), and runs the tests. Also checks what was
# installed: the three headers, libvesk.so and libvesk_follow.so with its SONAME links, the stand-ins in the private
# folder <libdir>/vesk only, the documents and manual pages, and tools and the kit's remote side
# that start from their new home; and that an install without the host component (runtime and
# devel, as on a device or in a distribution) holds exactly libvesk and libvesk_follow, their
# development files, vesk-watch and the documents.
#
# install_test.sh BUILD_DIR CMAKE GENERATOR MAKE_PROGRAM CC "FLAGS" "LINK_FLAGS" LIBDIR BINDIR
#                 VERSION "TOOLCHAIN_FILE" MAN DOCDIR MANDIR CXX EXAMPLE_DIR
# FLAGS are the build's sanitizer flags (or empty): an instrumented libvesk.so needs an
# instrumented program. LINK_FLAGS are what its link needs besides (or empty). In a cross
# build (TOOLCHAIN_FILE not empty) the consumer is configured with the same toolchain file, and
# programs of the target run through "$VESK_TEST_EMULATOR". MAN is ON when the build made the
# manual pages. Exits 77 (skipped) when a needed program is missing.
set -euo pipefail

build=$1 cmake=$2 generator=$3 make_program=$4 cc=$5 flags=$6 link_flags=$7 libdir=$8 bindir=$9
version=${10} toolchain=${11:-} man=${12} docdir=${13} mandir=${14} cxx=${15} example=${16}
# Runs a program of the target: itself in a native build, else through the emulator.
target_run() {
  if [[ -n ${VESK_TEST_EMULATOR:-} ]]; then
    "$VESK_TEST_EMULATOR" "$@"
  else
    "$@"
  fi
}
major=${version%%.*}

for tool in "$cmake" "$cc" "$cxx" pkg-config readelf; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "install_test: skipped: $tool is not installed"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "install_test: FAILED: $*" >&2
  exit 1
}
# step WHAT COMMAND...: runs the command with its output in a log that is shown on failure.
step() {
  local what=$1
  shift
  if ! "$@" >"$work/step.log" 2>&1; then
    cat "$work/step.log" >&2
    fail "$what"
  fi
}

step "cmake --install" "$cmake" --install "$build" --prefix "$work/staged"
mv "$work/staged" "$work/prefix"
prefix=$work/prefix
lib=$prefix/$libdir

# The library's header is its whole public interface; the follower and the test kit have one
# each of their own.
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
[[ $headers == "./vesk.h ./vesk/follow.h ./vesk/testing.h " ]] ||
  fail "installed headers are not vesk.h, vesk/follow.h and vesk/testing.h: $headers"

# libvesk.so -> libvesk.so.MAJOR -> libvesk.so.VERSION, and the SONAME is libvesk.so.MAJOR.
[[ -f $lib/libvesk.so.$version && ! -L $lib/libvesk.so.$version ]] ||
  fail "no libvesk.so.$version in $lib"
[[ $(readlink "$lib/libvesk.so.$major") == "libvesk.so.$version" ]] ||
  fail "libvesk.so.$major does not point to libvesk.so.$version"
[[ $(readlink "$lib/libvesk.so") == "libvesk.so.$major" ]] ||
  fail "libvesk.so does not point to libvesk.so.$major"
soname=$(readelf -d "$lib/libvesk.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname == "libvesk.so.$major" ]] || fail "SONAME is '$soname', not libvesk.so.$major"
[[ -f $lib/libvesk_follow.so.$version && ! -L $lib/libvesk_follow.so.$version ]] ||
  fail "no libvesk_follow.so.$version in $lib"
[[ $(readlink "$lib/libvesk_follow.so") == "libvesk_follow.so.$major" ]] ||
  fail "libvesk_follow.so does not point to libvesk_follow.so.$major"

# The stand-ins are in the private folder and nowhere else, with the test kit's program;
# libvesk.so finds them by its RUNPATH.
stand_ins="libcutils_properties.so libzarn_cci.so libzarn_common_so.so libzarn_encdec.so"
stand_ins+=" vesk-testing-remote"
private=$(cd "$lib/vesk" && find . -mindepth 1 -printf '%P\n' | sort | tr '\n' ' ')
[[ $private == "$stand_ins " ]] || fail "$lib/vesk holds '$private', not '$stand_ins'"
leaked=$(find "$prefix" -name 'lib*.so*' ! -path "$lib/vesk/*" ! -name 'libvesk.so*' \
  ! -name 'libvesk_testing.so*' ! -name 'libvesk_follow.so*' -printf '%P ')
[[ -z $leaked ]] || fail "stand-ins outside $libdir/vesk: $leaked"
runpath=$(readelf -d "$lib/libvesk.so.$version" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[[ :$runpath: == *':$ORIGIN/vesk:'* ]] || fail "libvesk.so's RUNPATH is '$runpath'"

# The documents, and the manual pages when the build made them.
for f in README.md LICENSE; do
  cmp -s "$prefix/$docdir/$f" "$(dirname "$0")/../../$f" || fail "$docdir/$f is not the $f"
done
if [[ $man == ON ]]; then
  for tool in vesk-watch vesk-sim; do
    grep -q "^\.TH ${tool^^} \"1\"" "$prefix/$mandir/man1/$tool.1" ||
      fail "no manual page $mandir/man1/$tool.1"
  done
  # man finds them as the README says: through the prefix's bin on PATH, or through MANPATH.
  if command -v man >/dev/null 2>&1; then
    [[ $(PATH=$prefix/$bindir:$PATH MANPATH= man -w vesk-watch 2>/dev/null) == \
      "$prefix/$mandir/man1/vesk-watch.1"* ]] || fail "man does not find vesk-watch through PATH"
    [[ $(MANPATH=$prefix/$mandir: man -w vesk-sim 2>/dev/null) == \
      "$prefix/$mandir/man1/vesk-sim.1"* ]] || fail "man does not find vesk-sim through MANPATH"
  fi
fi

# Without the host component: libvesk with its development files, vesk-watch and the
# documents, and nothing of the stand-ins or the simulator. Nothing is installed outside the
# three components.
for c in runtime devel; do
  step "cmake --install --component $c" "$cmake" --install "$build" --prefix "$work/device" \
    --component "$c"
done
expected=(
  "$bindir/vesk-watch" include/vesk.h "$libdir/cmake/vesk/vesk-config-version.cmake"
  "$libdir/cmake/vesk/vesk-config.cmake" "$libdir/libvesk.so" "$libdir/libvesk.so.$major"
  "$libdir/libvesk.so.$version" "$libdir/pkgconfig/vesk.pc" "$docdir/LICENSE"
  "$docdir/README.md" include/vesk/follow.h "$libdir/cmake/vesk/vesk-follow.cmake"
  "$libdir/libvesk_follow.so" "$libdir/libvesk_follow.so.$major"
  "$libdir/libvesk_follow.so.$version" "$libdir/pkgconfig/vesk-follow.pc"
)
[[ $man == ON ]] && expected+=("$mandir/man1/vesk-watch.1")
want=$(printf '%s\n' "${expected[@]}" | sort)
got=$(cd "$work/device" && find . \( -type f -o -type l \) -printf '%P\n' | sort)
[[ $got == "$want" ]] || fail "the install without the host component holds:
$got
instead of:
$want"
# A project that asks that install for the test kit learns which component is missing and why.
mkdir "$work/kit-consumer"
cat >"$work/kit-consumer/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(vesk_kit_consumer NONE)
find_package(vesk $version REQUIRED COMPONENTS testing)
EOF
if "$cmake" -S "$work/kit-consumer" -B "$work/kit-consumer-build" -G "$generator" \
  -DCMAKE_MAKE_PROGRAM="$make_program" -DCMAKE_PREFIX_PATH="$work/device" \
  >"$work/step.log" 2>&1; then
  fail "find_package(vesk COMPONENTS testing) succeeded without the host component"
fi
said=$(tr -s ' \n' '  ' <"$work/step.log")  # CMake wraps the message
if [[ $said != *"the component testing (the test kit) is not installed"*"host component"* ]]; then
  cat "$work/step.log" >&2
  fail "find_package(vesk COMPONENTS testing) does not say which component is missing and why"
fi
step "cmake --install --component Unspecified" "$cmake" --install "$build" \
  --prefix "$work/unspecified" --component Unspecified
[[ ! -e $work/unspecified ]] || fail "files installed outside the components"

# The installed tools find their libraries in the moved prefix, not in the build tree.
for tool in vesk-sim vesk-watch; do
  if readelf -d "$prefix/$bindir/$tool" | grep -F "$build" >/dev/null; then
    fail "$tool still looks for libraries in the build tree"
  fi
  out=$(unset LD_LIBRARY_PATH && target_run "$prefix/$bindir/$tool" --version) ||
    fail "$tool does not start"
  [[ $out == "$tool $version" ]] || fail "$tool --version says '$out'"
done
# The kit's remote side sits in the private library folder, beside nothing of the build tree.
remote_side=$lib/vesk/vesk-testing-remote
[[ -x $remote_side ]] || fail "no $remote_side"
if readelf -d "$remote_side" | grep -F "$build" >/dev/null; then
  fail "vesk-testing-remote still looks for libraries in the build tree"
fi

mkdir "$work/src"
cat >"$work/src/consumer.c" <<'EOF'
#include <stdio.h>
#include <vesk.h>

static void on_state(void *cb_data, uint32_t state) {
  (void)cb_data;
  (void)state;
}

int main(void) {
  vesk_handle *h = vesk_alloc("install/check_pd", "consumer", 1, on_state, NULL);
  if (h == NULL) {
    fprintf(stderr, "consumer: no handle\n");
    return 1;
  }
  if (vesk_free(h) != VESK_SUCCESS) {
    fprintf(stderr, "consumer: vesk_free failed\n");
    return 1;
  }
  if (vesk_free(NULL) != VESK_INVALID_HANDLE) {
    fprintf(stderr, "consumer: vesk_free(NULL) is not VESK_INVALID_HANDLE\n");
    return 1;
  }
  puts("consumer: handle allocated and freed");
  return 0;
}
EOF
cat >"$work/src/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(vesk_consumer C)
find_package(vesk $version REQUIRED)
add_executable(consumer consumer.c)
target_compile_options(consumer PRIVATE -std=c11 -Wall -Wextra -Wpedantic -Werror)
target_link_libraries(consumer PRIVATE vesk::vesk)
EOF

# check_consumer PROGRAM [LIBRARY_PATH]: it runs, and it records libvesk.so.MAJOR.
check_consumer() {
  local out needed
  out=$(LD_LIBRARY_PATH=${2:-} target_run "$1") || fail "$1 failed: $out"
  [[ $out == "consumer: handle allocated and freed" ]] || fail "$1 printed '$out'"
  needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(libvesk[^]]*\)\]/\1/p')
  [[ $needed == "libvesk.so.$major" ]] || fail "$1 needs '$needed', not libvesk.so.$major"
}

# Through the CMake package; the program finds libvesk.so by the build RPATH CMake gives it.
step "configure a consumer with find_package(vesk)" "$cmake" -S "$work/src" -B "$work/cmake" \
  -G "$generator" -DCMAKE_MAKE_PROGRAM="$make_program" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags $link_flags" \
  -DCMAKE_PREFIX_PATH="$prefix" ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"}
step "build the find_package(vesk) consumer" "$cmake" --build "$work/cmake"
check_consumer "$work/cmake/consumer"
echo "install_test: find_package(vesk) consumer built and ran"

# Through pkg-config, as a Makefile would use it.
export PKG_CONFIG_PATH=$lib/pkgconfig
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR
pc_version=$(pkg-config --modversion vesk) || fail "pkg-config does not find vesk"
[[ $pc_version == "$version" ]] || fail "pkg-config says version $pc_version, not $version"
read -r -a pc_flags <<<"$(pkg-config --cflags --libs vesk)"
read -r -a extra <<<"$flags"
read -r -a extra_link <<<"$link_flags"
step "build the pkg-config consumer" "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror \
  "${extra[@]}" "$work/src/consumer.c" -o "$work/consumer-pc" "${pc_flags[@]}" "${extra_link[@]}"
check_consumer "$work/consumer-pc" "$lib"
echo "install_test: pkg-config consumer built and ran"

# The follower: a C program that opens one, finds no event pending, and closes it.
mkdir "$work/follow"
cat >"$work/follow/follow_consumer.c" <<'EOF'
#include <stdio.h>
#include <vesk/follow.h>

int main(void) {
  vesk_follower *f = NULL;
  vesk_follow_event ev;
  if (vesk_follow_open(&f) != VESK_FOLLOW_OK || vesk_follow_fd(f) < 0) {
    fprintf(stderr, "follow_consumer: no follower\n");
    return 1;
  }
  if (vesk_follow_next(f, &ev) != VESK_FOLLOW_EMPTY || vesk_follow_close(f) != VESK_FOLLOW_OK) {
    fprintf(stderr, "follow_consumer: the empty follower did not behave\n");
    return 1;
  }
  puts("follow_consumer: follower opened and closed");
  return 0;
}
EOF
cat >"$work/follow/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(vesk_follow_consumer C)
find_package(vesk $version REQUIRED COMPONENTS follow)
add_executable(follow_consumer follow_consumer.c)
target_compile_options(follow_consumer PRIVATE -std=c11 -Wall -Wextra -Wpedantic -Werror)
target_link_libraries(follow_consumer PRIVATE vesk::follow)
EOF
# check_follow_consumer PROGRAM [LIBRARY_PATH]: it runs, and it records libvesk_follow.so.MAJOR.
check_follow_consumer() {
  local out
  out=$(LD_LIBRARY_PATH=${2:-} target_run "$1") || fail "$1 failed: $out"
  [[ $out == "follow_consumer: follower opened and closed" ]] || fail "$1 printed '$out'"
  readelf -d "$1" | grep -F "[libvesk_follow.so.$major]" >/dev/null ||
    fail "$1 does not need libvesk_follow.so.$major"
}
step "configure a follower consumer with find_package(vesk COMPONENTS follow)" "$cmake" \
  -S "$work/follow" -B "$work/follow-cmake" -G "$generator" -DCMAKE_MAKE_PROGRAM="$make_program" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags $link_flags" -DCMAKE_PREFIX_PATH="$prefix" \
  ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"}
step "build the find_package(vesk COMPONENTS follow) consumer" "$cmake" --build "$work/follow-cmake"
check_follow_consumer "$work/follow-cmake/follow_consumer"
echo "install_test: find_package(vesk COMPONENTS follow) consumer built and ran"
pc_version=$(pkg-config --modversion vesk-follow) || fail "pkg-config does not find vesk-follow"
[[ $pc_version == "$version" ]] || fail "pkg-config says vesk-follow $pc_version, not $version"
read -r -a follow_flags <<<"$(pkg-config --cflags --libs vesk-follow)"
step "build the pkg-config follower consumer" "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror \
  "${extra[@]}" "$work/follow/follow_consumer.c" -o "$work/follow-pc" "${follow_flags[@]}" \
  "${extra_link[@]}"
check_follow_consumer "$work/follow-pc" "$lib"
echo "install_test: pkg-config follower consumer built and ran"

# The vendor client example, a project of its own, with its tests against the installed kit.
cp -R "$example" "$work/example"
step "configure the example with find_package(vesk COMPONENTS testing)" "$cmake" \
  -S "$work/example" -B "$work/example-cmake" -G "$generator" -DCMAKE_MAKE_PROGRAM="$make_program" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror $flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags $link_flags" -DCMAKE_PREFIX_PATH="$prefix" \
  ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"}
step "build the example with find_package(vesk COMPONENTS testing)" "$cmake" --build \
  "$work/example-cmake"
(unset LD_LIBRARY_PATH && step "run the example's tests built with find_package" \
  target_run "$work/example-cmake/vendor_client_test")
echo "install_test: the example's tests built with find_package(vesk COMPONENTS testing) passed"

pc_version=$(pkg-config --modversion vesk-testing) || fail "pkg-config does not find vesk-testing"
[[ $pc_version == "$version" ]] || fail "pkg-config says vesk-testing $pc_version, not $version"
read -r -a kit_flags <<<"$(pkg-config --cflags --libs vesk-testing)"
step "build the example through pkg-config" "$cxx" -std=c++17 -Wall -Wextra -Werror \
  "${extra[@]}" "$work/example/vendor_client.cc" "$work/example/vendor_client_test.cc" \
  -o "$work/example-pc" "${kit_flags[@]}" -lgtest_main -lgtest -pthread "${extra_link[@]}"
LD_LIBRARY_PATH=$lib step "run the example's tests built through pkg-config" \
  target_run "$work/example-pc"
echo "install_test: the example's tests built through pkg-config passed"

# A wait that fails against the installed kit is reported once, and says whom the remote side
# serves.
cat >"$work/src/kit_message.cc" <<'EOF'
#include <vesk/testing.h>

#include <cstdio>
#include <vector>

int main() {
  std::vector<std::string> said;
  vesk::testing::Options o;
  o.wait_limit = std::chrono::milliseconds(2000);  // the remote side starts within it
  o.on_failure = [&said](const vesk::testing::Failure& f) { said.push_back(f.message); };
  vesk::testing::RemoteSide remote(o);
  if (remote.wait_for_listeners("install/check_pd", 1)) return 1;
  if (said.size() != 1 || said[0].find("it serves instance 1 only, in ") == std::string::npos) {
    for (const std::string& s : said) std::fprintf(stderr, "said: %s\n", s.c_str());
    return 1;
  }
  return 0;
}
EOF
step "build the kit message consumer through pkg-config" "$cxx" -std=c++17 -Wall -Wextra -Werror \
  "${extra[@]}" "$work/src/kit_message.cc" -o "$work/kit-message" "${kit_flags[@]}" \
  "${extra_link[@]}"
LD_LIBRARY_PATH=$lib step "a failed wait of the installed kit says whom it serves, once" \
  target_run "$work/kit-message"
