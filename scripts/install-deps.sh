#!/usr/bin/env bash
# Installs every build, test and demo dependency from Debian packages. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates tzdata
  libboost1.81-dev                      # Beast/Asio: HTTP server and test doubles
  libboost-json1.81-dev                 # the fake upstream's data files
  libcurl4-openssl-dev libssl-dev       # outbound client (HTTP/2 through nghttp2), TLS
  zlib1g-dev                            # gzip
  libjemalloc-dev                       # the executable's memory allocator
  libdeflate-dev                        # gzip of small bodies in one call
  libprotobuf-dev protobuf-compiler     # protocol-buffer exposition formats
  libgtest-dev libgmock-dev libbenchmark-dev
  prometheus                            # promtool and a real server for end-to-end tests
  dpkg-dev file                         # cpack's .deb: dpkg-shlibdeps works out the dependencies
  systemd                               # systemd-analyze verify for the packaged unit
  clang libclang-rt-14-dev              # libFuzzer and sanitizer runtimes
  curl wrk openssl procps python3
  locales                               # decimal-comma locale for the number-format tests
  libyaml-cpp-dev                       # the web configuration file
  libcrypt-dev                          # bcrypt checks of basic-auth passwords (libxcrypt)
  nghttp2-server                        # nghttpd: a real HTTP/2 peer in the transport tests
  nghttp2-proxy                         # nghttpx: the fake Atera over HTTP/2 (e2e, scrape_bench)
  nginx-light                           # a real rate limiter in front of the fake Atera (e2e)
  clang-format clang-tidy               # the format gate and the static checks
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
