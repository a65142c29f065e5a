#!/usr/bin/env bash
# Builds the libraries the Windows client is built against, for 64-bit Windows with Debian's
# mingw-w64 (posix thread model, the toolchain of the windows-mingw preset), from Debian's own
# source packages (apt-get source, of the versions installed on this machine), into a cache
# folder outside the tree:
#   <cache>/qt-<recipe>     Qt 6 base: Core, Gui, Widgets, Network (TLS through Schannel),
#                           Concurrent, Xml, Test, the Windows platform plugin and styles
#   <cache>/deps-<recipe>   rlottie (DLL), libwebp and zstd (static), nlohmann-json (headers)
#   <cache>/kit.cmake       where both are; read by cmake/toolchain-mingw-w64-x86_64.cmake
# A part is built only when it is missing or its recipe (its function below, its Debian
# version, the toolchain file) changed; a finished run costs a second.
#
# Qt is Debian's own qt6-base of the version of the Linux Qt, so that Debian's host tools (moc,
# rcc, uic in /usr/lib/qt6/libexec) serve it. Building it takes 45-60 minutes on two cores.
# A packed Qt kit (qt-<version>-mingw.tar.zst with a README giving its Debian version, the
# toolchain and the configure line) is unpacked instead when it is the kit this script would
# build: looked for in $MIREL_WINDOWS_QT_PACK_DIR, else ../shared/windows-kit beside the
# checkout (or its parent's).
#
#   scripts/build-windows-kit.sh          build what is missing; prints the cache folder
#   MIREL_WINDOWS_KIT_CACHE=<dir>         cache folder (default ~/.cache/mirel-windows-kit)
#   MIREL_WINDOWS_KIT_JOBS=<n>            parallel build jobs (default 2)
#   MIREL_WINDOWS_KIT_NO_QT_BUILD=1       stop instead of building Qt when no packed kit fits
set -euo pipefail
shopt -s inherit_errexit
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="${MIREL_WINDOWS_KIT_CACHE:-$HOME/.cache/mirel-windows-kit}"
jobs="${MIREL_WINDOWS_KIT_JOBS:-2}"
toolchain="$here/cmake/toolchain-mingw-w64-x86_64.cmake"
mkdir -p "$cache"
cache="$(cd "$cache" && pwd)"

log() { echo "windows-kit: $*" >&2; }

# The Debian source version of an installed package (the host's build of the same library).
source_version() {
  dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || {
    log "$1 is not installed (scripts/setup.sh installs it)"
    exit 1
  }
}

# apt-get source with a private list of deb-src entries: the machine's own apt setup is left
# as it is. The index is fetched once per run, before the first source.
apt_dir="$cache/apt"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")
apt_update() {
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
  : >"$apt_dir/sources.list"
  cat >"$apt_dir/sources.list.d/debian-src.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  log "fetching the index of Debian's source packages"
  apt-get "${apt_opts[@]}" -qq update
}

# The newest version of a source package the archive serves (for sources the host has no
# package of).
archive_version() {
  apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV | head -n 1
}

# Unpacks (with Debian's patches applied) the source of the version installed on the host;
# when the archive no longer serves that exact version, the newest one it serves of the same
# upstream release, said on the way. Prints the unpacked tree.
fetch_source() {  # fetch_source <source package> <version> <into>
  local package=$1 version=$2 into=$3 candidate
  local -a candidates=("$version")
  mapfile -t -O 1 candidates < <(apt-cache "${apt_opts[@]}" showsrc "$package" 2>/dev/null |
    sed -n 's/^Version: //p' | grep -F "${version%%-*}" | grep -vxF "$version" | sort -rV -u)
  for candidate in "${candidates[@]}"; do
    rm -rf "$into"
    mkdir -p "$into"
    log "fetching the source of $package $candidate"
    if (cd "$into" && apt-get "${apt_opts[@]}" -qq source "$package=$candidate" >/dev/null 2>"$into.err"); then
      [ "$candidate" = "$version" ] || log "$package $version is not served by the archive; built $candidate"
      find "$into" -mindepth 1 -maxdepth 1 -type d | head -n 1
      return 0
    fi
    sed 's/^/  /' "$into.err" >&2
  done
  log "no source of $package $version"
  return 1
}

# A toolchain for the kit itself: the project's compilers, shared runtime (the Qt DLLs ship
# with libstdc++ and friends beside them), no kit of its own to look into.
kit_toolchain() {
  cat >"$1" <<EOF
set(MIREL_WINDOWS_KIT_BOOTSTRAP ON)
include("$toolchain")
set(CMAKE_EXE_LINKER_FLAGS_INIT "")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "")
EOF
}

cmake_build() {  # cmake_build <source> <build> <prefix> <toolchain> [cmake args...]
  local src=$1 build=$2 prefix=$3 tc=$4
  shift 4
  cmake -S "$src" -B "$build" -G Ninja -Wno-dev -DCMAKE_TOOLCHAIN_FILE="$tc" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release "$@" >"$build.configure.log"
  cmake --build "$build" -j "$jobs" >"$build.build.log"
  cmake --install "$build" >"$build.install.log"
  # Nothing may land outside the kit (rlottie, for one, installs to /usr/lib unless told).
  if grep -v "^$prefix/" "$build/install_manifest.txt" >&2; then
    log "the files above were installed outside $prefix"
    exit 1
  fi
}

# ---- Qt ------------------------------------------------------------------------------------

qt_version=$(source_version qt6-base-dev)
qt_upstream=${qt_version%%+*}

# The configure switches beyond the toolchain, prefix and build type.
qt_configure_flags() {
  printf '%s\n' \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
    -DFEATURE_sql=OFF -DFEATURE_opengl=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF \
    -DFEATURE_vulkan=OFF -DFEATURE_openssl=OFF -DFEATURE_schannel=ON -DFEATURE_icu=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF \
    -DFEATURE_system_freetype=OFF -DFEATURE_system_jpeg=OFF -DFEATURE_system_doubleconversion=OFF \
    -DFEATURE_xml=ON -DFEATURE_testlib=ON -DFEATURE_tabletevent=OFF -DFEATURE_dynamicgl=OFF
}
# (tabletevent: Debian's source leaves out the Wintab header the Windows platform plugin's
# tablet support includes. dynamicgl: with OpenGL off the platform plugin would otherwise refer
# to OpenGL classes that are not built.)

build_qt() {  # build_qt <prefix>
  local prefix=$1 work="$cache/work-qt"
  local src
  apt_update
  src=$(fetch_source qt6-base "$qt_version" "$work/src")
  kit_toolchain "$work/toolchain.cmake"
  mapfile -t flags < <(qt_configure_flags)
  log "building Qt $qt_upstream for Windows (about 1,300 steps; 45-60 minutes on two cores)"
  cmake_build "$src" "$work/build" "$prefix" "$work/toolchain.cmake" "${flags[@]}"
  rm -rf "$work"
}

# The packed kit is usable when its README names this Debian version of qt6-base, this
# toolchain (posix thread model) and exactly this script's configure switches.
packed_qt_matches() {  # packed_qt_matches <pack folder>
  local dir=$1 readme="$1/README.md"
  [ -f "$readme" ] && [ -f "$dir/qt-$qt_upstream-mingw.tar.zst" ] || return 1
  grep -qF "$qt_version" "$readme" || { log "packed kit: not Debian's qt6-base $qt_version"; return 1; }
  grep -qF "x86_64-w64-mingw32-g++-posix" "$readme" || { log "packed kit: not the posix mingw-w64 toolchain"; return 1; }
  local theirs ours
  # The configure command: from "cmake -S" to the first line that does not go on with "\".
  theirs=$(awk '/^ *cmake -S/ { on = 1 } on { print; if ($0 !~ /\\$/) exit }' "$readme" |
           grep -oE -- '-D(QT_|FEATURE_|BUILD_SHARED_LIBS)[A-Za-z0-9_]*=[^ \\]*' | sort -u)
  ours=$(qt_configure_flags | sort -u)
  if [ "$theirs" != "$ours" ]; then
    log "packed kit: configured differently from this script:"
    diff <(echo "$ours") <(echo "$theirs") >&2 || true
    return 1
  fi
}

unpack_qt() {  # unpack_qt <pack folder> <prefix>
  local pack="$1/qt-$qt_upstream-mingw.tar.zst" prefix=$2 work="$cache/work-qt-unpack"
  rm -rf "$work"
  mkdir -p "$work"
  log "unpacking the packed Qt kit $pack"
  tar -I zstd -xf "$pack" -C "$work"
  local top="$work/qt-$qt_upstream-mingw"
  [ -f "$top/lib/cmake/Qt6/Qt6ConfigVersionImpl.cmake" ] || { log "packed kit: no Qt6 CMake package in it"; return 1; }
  grep -qF "PACKAGE_VERSION \"$qt_upstream\"" "$top/lib/cmake/Qt6/Qt6ConfigVersionImpl.cmake" ||
    { log "packed kit: its Qt is not $qt_upstream"; return 1; }
  mv "$top" "$prefix"
  rm -rf "$work"
}

# ---- The client's other libraries ---------------------------------------------------------

rlottie_version=$(source_version librlottie-dev)
webp_version=$(source_version libwebp-dev)
zstd_version=$(source_version libzstd-dev)
json_version=$(source_version nlohmann-json3-dev)

# rlottie is a DLL: its header marks the API dllimport on Windows. libwebp and zstd link into
# the program. Only the libraries: no programs, tests or examples of them.
build_deps() {  # build_deps <prefix>
  local prefix=$1 work="$cache/work-deps" src
  rm -rf "$work"
  mkdir -p "$work"
  kit_toolchain "$work/toolchain.cmake"
  apt_update

  src=$(fetch_source nlohmann-json3 "$json_version" "$work/json")
  log "installing nlohmann-json"
  cmake_build "$src" "$work/json-build" "$prefix" "$work/toolchain.cmake" \
    -DJSON_BuildTests=OFF -DJSON_Install=ON -DJSON_MultipleHeaders=ON

  src=$(fetch_source libzstd "$zstd_version" "$work/zstd")
  log "building zstd"
  cmake_build "$src/build/cmake" "$work/zstd-build" "$prefix" "$work/toolchain.cmake" \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF \
    -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_LEGACY_SUPPORT=OFF

  src=$(fetch_source libwebp "$webp_version" "$work/webp")
  log "building libwebp"
  cmake_build "$src" "$work/webp-build" "$prefix" "$work/toolchain.cmake" -DBUILD_SHARED_LIBS=OFF \
    -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF \
    -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF \
    -DWEBP_BUILD_EXTRAS=OFF -DWEBP_BUILD_LIBWEBPMUX=OFF

  # rlottie's Debian source takes stb_image and RapidJSON (both headers only) from the system:
  # their Debian sources give the headers for the Windows build.
  local headers="$work/headers"
  mkdir -p "$headers/stb"
  src=$(fetch_source libstb "$(archive_version libstb)" "$work/stb")
  cp "$src/stb_image.h" "$headers/stb/"
  src=$(fetch_source rapidjson "$(archive_version rapidjson)" "$work/rapidjson")
  cp -r "$src/include/rapidjson" "$headers/"
  src=$(fetch_source rlottie "$rlottie_version" "$work/rlottie")
  log "building rlottie"
  # Debian's security fix casts to glibc's `ulong`, which Windows does not have; the 64-bit
  # type keeps the overflow check as wide as on Linux. GCC 12 warns falsely about the shared
  # empty object of its copy-on-write pointer, and the library builds with -Werror.
  # Without its raster threads: their pool is a static whose destructor joins them, and a
  # Windows process runs that destructor after ExitProcess has stopped every other thread,
  # so a program that ever drew an animation would never end. Frames are drawn on the
  # calling thread instead.
  cmake_build "$src" "$work/rlottie-build" "$prefix" "$work/toolchain.cmake" -DBUILD_SHARED_LIBS=ON \
    "-DCMAKE_CXX_FLAGS=-Dulong=__UINT64_TYPE__ -Wno-error=free-nonheap-object -I$headers" \
    -DLIB_INSTALL_DIR="$prefix/lib" \
    -DLOTTIE_MODULE=OFF -DLOTTIE_TEST=OFF -DLOTTIE_THREAD=OFF -DLOTTIE_CCACHE=OFF -DLOTTIE_ASAN=OFF
  # Its install rule leaves out the DLL itself.
  mkdir -p "$prefix/bin"
  cp "$work/rlottie-build/librlottie.dll" "$prefix/bin/"
  rm -rf "$work"
}

# ---- Recipes and the cache ----------------------------------------------------------------

recipe_of() {  # recipe_of <function...> -> short hash of their text, the versions and the toolchain
  {
    for f in "$@"; do declare -f "$f"; done
    declare -f cmake_build kit_toolchain fetch_source
    echo "$qt_version $rlottie_version $webp_version $zstd_version $json_version"
    cat "$toolchain"
  } | sha256sum | cut -c1-16
}

qt_prefix="$cache/qt-$(recipe_of build_qt qt_configure_flags)"
deps_prefix="$cache/deps-$(recipe_of build_deps)"

if [ ! -f "$qt_prefix/.complete" ]; then
  rm -rf "$qt_prefix"
  pack_dir=""
  for candidate in "${MIREL_WINDOWS_QT_PACK_DIR:-}" "$here/../shared/windows-kit" "$here/../../shared/windows-kit" \
    /work/shared/windows-kit; do  # the last: where the team's shared folder sits on our machines
    [ -n "$candidate" ] && [ -d "$candidate" ] && { pack_dir=$(cd "$candidate" && pwd); break; }
  done
  if [ -n "$pack_dir" ] && packed_qt_matches "$pack_dir" && unpack_qt "$pack_dir" "$qt_prefix"; then
    :
  else
    rm -rf "$qt_prefix"
    if [ "${MIREL_WINDOWS_KIT_NO_QT_BUILD:-0}" = 1 ]; then
      log "no packed Qt kit fits and MIREL_WINDOWS_KIT_NO_QT_BUILD=1: not building Qt"
      exit 1
    fi
    build_qt "$qt_prefix"
  fi
  touch "$qt_prefix/.complete"
fi

if [ ! -f "$deps_prefix/.complete" ]; then
  rm -rf "$deps_prefix"
  build_deps "$deps_prefix"
  touch "$deps_prefix/.complete"
fi

# Written only when it changes, so that a configured build is not made to configure again.
kit_file="$cache/kit.cmake"
new_kit=$(printf 'set(MIREL_WINDOWS_QT_PREFIX "%s")\nset(MIREL_WINDOWS_DEPS_PREFIX "%s")\n' "$qt_prefix" "$deps_prefix")
if [ ! -f "$kit_file" ] || [ "$(cat "$kit_file")" != "$new_kit" ]; then
  echo "$new_kit" >"$kit_file"
fi
# Kits of older recipes are left for the user to remove (they may be in use by another checkout).
log "ready: $kit_file"
echo "$cache"
