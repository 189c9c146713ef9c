#!/usr/bin/env bash
# Builds the Debian packages zelvix-dashboard and zelvix-cloud (with their
# -dbgsym packages of separate debug symbols) for the build machine's
# architecture into OUT_DIR (default dist/), and checks them with lintian.
#
#   BUILD_DIR=build bash scripts/package.sh   # package an existing build
#   bash scripts/package.sh                   # own build in build-pkg
#
# With BUILD_DIR the binaries of that build are packaged as they are (CI
# passes its main RelWithDebInfo build, which the tests have just run, so
# nothing is compiled twice). Without it the script configures build-pkg
# as RelWithDebInfo (optimised like Release, plus the debug information
# the -dbgsym packages carry) and builds only dashboard and cloud_service.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT_DIR=$(realpath -m "${OUT_DIR:-dist}")
LINTIAN=${LINTIAN:-1}
# xz for packages to ship; the install test takes gzip, which is several
# times faster on 30 MB binaries and changes nothing it checks.
COMPRESSION=${COMPRESSION:-xz}

if [ -n "${BUILD_DIR:-}" ]; then
  BUILD=$(realpath "$BUILD_DIR")
else
  BUILD=$ROOT/build-pkg
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} \
    ${CMAKE_C_COMPILER_LAUNCHER:+-DCMAKE_C_COMPILER_LAUNCHER=$CMAKE_C_COMPILER_LAUNCHER}
  ninja -C "$BUILD" -j"${JOBS:-2}" dashboard cloud_service
fi
for b in apps/dashboard/dashboard apps/cloud/cloud; do
  [ -x "$BUILD/$b" ] || { echo "package: $BUILD/$b is missing" >&2; exit 1; }
done

# The version: the latest v* tag and the commits since, or the commit
# count and hash before the first tag; a changed tree says so.
describe=$(git describe --tags --match 'v[0-9]*' --long --dirty 2>/dev/null || true)
if [ -n "$describe" ]; then
  # v1.2.0-5-gabc1234[-dirty] -> 1.2.0+5.gabc1234[~dirty]
  VERSION=$(sed -E 's/^v//; s/-([0-9]+)-g([0-9a-f]+)/+\1.g\2/; s/-dirty$/~dirty/' <<<"$describe")
else
  VERSION="0.0.0+$(git rev-list --count HEAD).g$(git rev-parse --short HEAD)"
  git diff --quiet HEAD 2>/dev/null || VERSION="$VERSION~dirty"
fi
ARCH=$(dpkg-architecture -qDEB_HOST_ARCH)
echo "package: version $VERSION for $ARCH from $BUILD"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/debian" "$OUT_DIR"
cp packaging/control "$WORK/debian/control"
DATE=$(git log -1 --format=%aD HEAD)
cat >"$WORK/debian/changelog" <<CHANGES
zelvix ($VERSION) unstable; urgency=medium

  * Built from $(git rev-parse HEAD).

 -- Zelvix Robotics <packages@zelvix.invalid>  $DATE
CHANGES
export SOURCE_DATE_EPOCH=$(git log -1 --format=%ct HEAD)

# doc_files PKG: the copyright and changelog every package carries.
doc_files() {
  local d=$WORK/debian/$1/usr/share/doc/$1
  install -d "$d"
  install -m 0644 packaging/copyright "$d/copyright"
  gzip -9nc "$WORK/debian/changelog" >"$d/changelog.gz"
  chmod 0644 "$d/changelog.gz"
}

# split_debug PKG BINARY: strips the installed binary and puts its debug
# information into PKG-dbgsym under /usr/lib/debug/.build-id.
split_debug() {
  local pkg=$1 bin=$2 id dir
  id=$(readelf -n "$bin" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
  [ -n "$id" ] || { echo "package: $bin has no build ID" >&2; exit 1; }
  dir=$WORK/debian/$pkg-dbgsym/usr/lib/debug/.build-id/${id:0:2}
  install -d "$dir"
  objcopy --only-keep-debug --compress-debug-sections "$bin" "$dir/${id:2}.debug"
  chmod 0644 "$dir/${id:2}.debug"
  strip --remove-section=.comment --remove-section=.note --strip-unneeded "$bin"
  objcopy --add-gnu-debuglink="$dir/${id:2}.debug" "$bin"
  install -d "$WORK/debian/$pkg-dbgsym/usr/share/doc" "$WORK/debian/$pkg-dbgsym/DEBIAN"
  ln -s "$pkg" "$WORK/debian/$pkg-dbgsym/usr/share/doc/$pkg-dbgsym"
  echo "$id" >"$WORK/debian/$pkg.build-id"
}

# stage PKG NAME BINARY SERVICE_DIR: the package's files.
stage() {
  local pkg=$1 name=$2 bin=$3 src=$4 root=$WORK/debian/$1
  install -d "$root/usr/bin" "$root/lib/systemd/system" "$root/etc/default" "$root/DEBIAN"
  install -m 0755 "$BUILD/$bin" "$root/usr/bin/$name"
  install -m 0644 "$src/$pkg.service" "$root/lib/systemd/system/$pkg.service"
  install -m 0644 "$src/$pkg.default" "$root/etc/default/$pkg"
  echo "/etc/default/$pkg" >"$root/DEBIAN/conffiles"
  for s in postinst prerm postrm; do install -m 0755 "$src/$s" "$root/DEBIAN/$s"; done
  doc_files "$pkg"
  split_debug "$pkg" "$root/usr/bin/$name"
}

stage zelvix-dashboard zelvix-dashboard apps/dashboard/dashboard packaging/dashboard
D=$WORK/debian/zelvix-dashboard
install -d "$D/lib/udev/rules.d" "$D/usr/lib/zelvix-dashboard" "$D/usr/share/dbus-1/system.d"
install -m 0644 packaging/dashboard/60-zelvix-dashboard.rules "$D/lib/udev/rules.d/"
install -m 0755 packaging/dashboard/can-up "$D/usr/lib/zelvix-dashboard/can-up"
install -m 0644 packaging/dashboard/zelvix-dashboard.conf "$D/usr/share/dbus-1/system.d/"

stage zelvix-cloud zelvix-cloud apps/cloud/cloud packaging/cloud

cd "$WORK"
for pkg in zelvix-dashboard zelvix-cloud; do
  bin=debian/$pkg/usr/bin/$pkg
  dpkg-shlibdeps -Tdebian/$pkg.substvars "$bin"
  dpkg-gencontrol -p"$pkg" -ldebian/changelog -Tdebian/$pkg.substvars -Pdebian/$pkg -Vmisc:Depends=
  dpkg-gencontrol -p"$pkg-dbgsym" -ldebian/changelog -Tdebian/$pkg.substvars -Pdebian/$pkg-dbgsym \
    -DAuto-Built-Package=debug-symbols -DBuild-Ids="$(cat debian/$pkg.build-id)" -DPackage-Type=ddeb
  for p in "$pkg" "$pkg-dbgsym"; do
    (cd "debian/$p" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0r md5sum >DEBIAN/md5sums)
    chmod 0644 "debian/$p/DEBIAN/md5sums" "debian/$p/DEBIAN/control"
    dpkg-deb --root-owner-group -Z"$COMPRESSION" --build "debian/$p" "$OUT_DIR/${p}_${VERSION}_${ARCH}.deb" >/dev/null
  done
done
cd "$ROOT"

ls -l "$OUT_DIR"/*_"${VERSION}"_"${ARCH}".deb
if [ "$LINTIAN" = 1 ]; then
  # Errors fail the build; warnings are printed. A package built outside
  # a Debian source tree has no source package to compare against.
  lintian --fail-on error --suppress-tags no-manual-page \
    "$OUT_DIR"/*_"${VERSION}"_"${ARCH}".deb
fi
