# An image with the ovtune tool, its library and the demo models, on Debian 12.
# From the source tree (docker build takes the same arguments):
#   podman build -t ovtune:1.0.0 .
#   podman run --rm -v "$PWD:/work" -w /work ovtune:1.0.0 ovtune -s 5 --seed 7 rain on a tin roof
# The build stage installs what the build needs and runs tools/install_release.sh,
# as the test cluster.image_install does; the image holds the installed tree,
# the Debian packages of the libraries it loads, and curl for the probes of
# deploy/kubernetes/service.yaml.
FROM debian:12 AS build
COPY . /src
RUN bash /src/tools/bootstrap.sh --build-only \
 && bash /src/tools/install_release.sh /usr/local /tmp/build-release

FROM debian:12-slim
COPY --from=build /usr/local /usr/local
# yyjson 0.12 is in no Debian 12 suite: the build stage's copy (bootstrap.sh
# pins and checks it) comes along.
COPY --from=build /usr/lib/x86_64-linux-gnu/libyyjson.so.0* /usr/lib/x86_64-linux-gnu/
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      libsndfile1 libebur128-1 libssl3 libmicrohttpd12 curl \
 && rm -rf /var/lib/apt/lists/* \
 && ldconfig \
 && useradd --create-home --uid 1000 ovtune
USER ovtune
WORKDIR /home/ovtune
# The image's own check: the tool finds the installed demo models by itself.
RUN ovtune -q -s 5 --seed 1 --no-analysis -p "a check of the image" && rm out_1.wav
