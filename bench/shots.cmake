# The capture pipeline without the screen grab, against ImageMagick and
# against libjpeg-turbo alone.
kelvane_bench(shots_bench SOURCES shots_bench.cpp LIBS kelvane_shots_image)
