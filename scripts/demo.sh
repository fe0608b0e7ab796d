#!/usr/bin/env bash
# Installs the dependencies, builds the exporter and the fake upstream, and runs both: the fake
# plays Atera and Elasticsearch from tools/fake_upstream/sample-data.json on 127.0.0.1, and the
# exporter serves its metrics on http://localhost:3000/metrics. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target atera-alerts-exporter fake-upstream -j"$(nproc)"

upstream_port=${DEMO_UPSTREAM_PORT:-3001}
exporter_port=${PORT:-3000}
run_dir=$(mktemp -d)   # the exporter reads .env from its working directory: start it in an empty one

pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$run_dir"
}
trap stop INT TERM EXIT

# Pages of 10 alerts, so the demo shows the listing spread over several pages.
build/fake-upstream --port "$upstream_port" --page-size 10 \
  --data "$root/tools/fake_upstream/sample-data.json" &
pids+=($!)
for _ in $(seq 50); do
  (exec 3<>/dev/tcp/127.0.0.1/"$upstream_port") 2>/dev/null && break
  sleep 0.1
done

(cd "$run_dir" && exec env PORT="$exporter_port" \
  ATERA_URL="http://127.0.0.1:$upstream_port" ELASTICSEARCH_URL="http://127.0.0.1:$upstream_port" \
  ATERA_KEY=demo-atera-key ELASTICSEARCH_USER=demo-user ELASTICSEARCH_PASSWORD=demo-password \
  "$root/build/atera-alerts-exporter") &
pids+=($!)

cat <<TXT

The exporter runs against the demo upstream. In another terminal:

    curl localhost:$exporter_port/metrics

The first scrape prunes the sample's duplicate alerts (see the "remove :" lines here).
Press Ctrl-C to stop both.

TXT
wait -n "${pids[@]}"
