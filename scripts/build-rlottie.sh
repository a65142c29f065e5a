#!/usr/bin/env bash
# Builds rlottie for the Linux client from Debian's source of the installed librlottie-dev, as
# a static library without its raster threads, and prints the folder it is installed in.
# Debian's library starts one raster thread per core the first time an animation is drawn (15
# threads on a 15-core machine, for a ball of 360x360); built like the Windows kit's, frames are
# drawn on the calling thread.
# The first run fetches the index of Debian's source packages and the source (an apt
# configuration of its own under the cache: the system's is not touched), then compiles about
# 40 files (about 5 s on 6 cores); later runs find the build in the cache and print it at once.
# Cache: ${MIREL_RLOTTIE_CACHE:-~/.cache/mirel-rlottie}/<version>-<recipe>.
# Needs: librlottie-dev (its version), dpkg-dev, libstb-dev and rapidjson-dev (headers the
# Debian source takes from the system), cmake, ninja-build; scripts/setup.sh installs them.
set -euo pipefail
shopt -s inherit_errexit
cache="${MIREL_RLOTTIE_CACHE:-$HOME/.cache/mirel-rlottie}"
jobs="${MIREL_RLOTTIE_JOBS:-6}"
log() { echo "build-rlottie: $*" >&2; }

version=$(dpkg-query -W -f='${source:Version}' librlottie-dev 2>/dev/null) || {
  log "librlottie-dev is not installed (scripts/setup.sh installs it)"
  exit 1
}
# The switches that make the build what the client needs; part of the cache folder's name.
flags=(-DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DLOTTIE_THREAD=OFF -DLOTTIE_MODULE=OFF
       -DLOTTIE_TEST=OFF -DLOTTIE_CCACHE=OFF -DLOTTIE_ASAN=OFF -DCMAKE_BUILD_TYPE=Release)
# LOT_BUILD: the library's own switch for its internal declarations, set by its build only for
# a shared library. GCC 12 warns falsely about the shared empty object of its copy-on-write
# pointer, and the library builds with -Werror.
cxxflags="-DLOT_BUILD -Wno-error=free-nonheap-object"
recipe=$({ echo "$version $cxxflags ${flags[*]}"; } | sha256sum | cut -c1-12)
prefix="$cache/$version-$recipe"
if [ -f "$prefix/lib/librlottie.a" ] && [ -f "$prefix/lib/pkgconfig/rlottie.pc" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
apt_dir="$cache/apt"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")
work="$cache/work-$recipe"
rm -rf "$work"
mkdir -p "$work" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
trap 'rm -rf "$work"' EXIT
fetch() { (cd "$work" && apt-get "${apt_opts[@]}" -qq source "rlottie=$version" >/dev/null 2>"$work/fetch.err"); }
if ! fetch; then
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
  log "fetching the source of rlottie $version"
  fetch || { sed 's/^/  /' "$work/fetch.err" >&2; log "no source of rlottie $version"; exit 1; }
fi
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
log "building rlottie $version without raster threads"
cmake -S "$src" -B "$work/build" -G Ninja -Wno-dev -DCMAKE_INSTALL_PREFIX="$prefix" -DLIB_INSTALL_DIR="$prefix/lib" \
  "-DCMAKE_CXX_FLAGS=$cxxflags" "${flags[@]}" >"$work/configure.log" ||
  { tail -n 20 "$work/configure.log" >&2; exit 1; }
# The library alone: its examples are not needed.
cmake --build "$work/build" -j "$jobs" --target rlottie >"$work/build.log" || { tail -n 30 "$work/build.log" >&2; exit 1; }
cmake --install "$work/build" >"$work/install.log"
echo "$prefix"
