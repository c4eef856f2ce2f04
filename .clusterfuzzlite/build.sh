#!/bin/bash -eu
# Builds every fuzz target with the hosted fuzzing engine's variables ($CC,
# $CXX, $CFLAGS, $CXXFLAGS, $LIB_FUZZING_ENGINE, $SRC, $OUT, $WORK) and puts
# into $OUT: the targets, the filter library they load (libvs_png.so, found
# beside them), <target>.options, the dictionary and <target>_seed_corpus.zip.
#
# The seeds: scripts/fuzz-seeds (the PngSuite of tests/data, the example
# image, the regression inputs, the generated zlib streams and tall images;
# besides, when $VSPNG_SHARED, by default a "shared" directory beside the
# checkout, holds them, its PNG fuzz seeds).
src=$SRC/vspng
[ -d "$src/fuzz" ] || src=$(cd "$(dirname "$0")/.." && pwd)
shared=${VSPNG_SHARED:-$(dirname "$src")/shared}
build=$WORK/vspng-fuzz-build

# The main project's fuzz build (fuzz/FuzzSettings.cmake, mode oss).
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
  -DVSPNG_BUILD_FUZZ=ON -DVSPNG_FUZZ_MODE=oss -DVSPNG_FUZZ_ENGINE_LINK="$LIB_FUZZING_ENGINE"
cmake --build "$build"
bin=$build/fuzz

targets=(fuzz_decode fuzz_chunkstream fuzz_inflate fuzz_inflate_index fuzz_differential fuzz_deep)
for t in "${targets[@]}"; do
  cp "$bin/$t" "$OUT/"
  cp "$src/fuzz/$t.options" "$OUT/"
done
# The filter library under the name the targets look for beside them, and
# its builds with a capped instruction set level (fuzz_differential).
cp -L "$build/filters/png/libvs_png.so" "$OUT/libvs_png.so"
for capped in "$build"/filters/png/libvs_png_*.so; do
  [ -f "$capped" ] && cp -L "$capped" "$OUT/"
done
cp "$src/fuzz/png.dict" "$OUT/"

seeds=$WORK/vspng-seeds
VSPNG_SHARED=$shared "$src/scripts/fuzz-seeds" "$bin/fuzz_make_seeds" "$seeds"
for t in "${targets[@]}"; do
  case "$t" in
    fuzz_inflate|fuzz_inflate_index) kind=zlib ;;
    fuzz_deep) kind=deep ;;
    *) kind=png ;;
  esac
  rm -f "$OUT/${t}_seed_corpus.zip"
  (cd "$seeds/$kind" && zip -q -j "$OUT/${t}_seed_corpus.zip" ./*)
done
