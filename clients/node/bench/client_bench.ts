// What the client adds to the worker: pipelined ping throughput, the time it
// adds to one glob and one search request, and its own peak memory while it
// receives a large snapshot. Run by bench/node_client.sh, which measures the
// raw worker the same way in the same run.
//
//   node dist-test/bench/client_bench.js pings N WINDOW
//   node dist-test/bench/client_bench.js request RUNS JSON-REQUEST-LINE
//   node dist-test/bench/client_bench.js snapshot-rss ROOT MAX_ENTRIES
import { performance } from "node:perf_hooks";
import { Worker } from "../src/index.js";

const [mode, ...rest] = process.argv.slice(2);
const worker = new Worker({ maxResponseBytes: 512 * 1024 * 1024 - 64 });

function quantile(sorted: number[], q: number): number {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]!;
}

async function pings(n: number, window: number): Promise<void> {
  await worker.ping();
  const started = performance.now();
  let issued = 0;
  // At most `window` requests in flight (0: all at once).
  const lane = async () => {
    while (issued < n) {
      issued++;
      await worker.ping();
    }
  };
  if (window === 0) {
    // Counted, not collected: a host does not keep a million answers.
    await new Promise<void>((resolve, reject) => {
      let done = 0;
      const one = () => {
        if (++done === n) resolve();
      };
      for (let k = 0; k < n; k++) worker.ping().then(one, reject);
    });
  } else {
    await Promise.all(Array.from({ length: Math.min(window, n) }, lane));
  }
  const secs = (performance.now() - started) / 1000;
  console.log(`requests: ${n}`);
  console.log(`window: ${window === 0 ? "unlimited" : window}`);
  console.log(`requests_per_second: ${Math.round(n / secs)}`);
}

async function requests(runs: number, line: string): Promise<void> {
  const { command, args } = JSON.parse(line) as { command: string; args: unknown };
  await worker.request(command, args);
  const times: number[] = [];
  for (let k = 0; k < runs; k++) {
    const t0 = performance.now();
    await worker.request(command, args);
    times.push((performance.now() - t0) * 1000);
  }
  times.sort((a, b) => a - b);
  console.log(`latency_us_p50: ${quantile(times, 0.5).toFixed(1)}`);
  console.log(`latency_us_p90: ${quantile(times, 0.9).toFixed(1)}`);
}

async function snapshotRss(root: string, maxEntries: number): Promise<void> {
  await worker.ping();
  const baseline = process.memoryUsage().rss;
  const reply = await worker.snapshot({ root, max_entries: maxEntries });
  const peakKiB = process.resourceUsage().maxRSS;
  console.log(`entries: ${reply.data.entries.length}`);
  console.log(`baseline_rss_kib: ${Math.round(baseline / 1024)}`);
  console.log(`peak_rss_kib: ${peakKiB}`);
}

async function main(): Promise<void> {
  if (mode === "pings") await pings(Number(rest[0] ?? 1_000_000), Number(rest[1] ?? 0));
  else if (mode === "request") await requests(Number(rest[0]), rest[1]!);
  else if (mode === "snapshot-rss") await snapshotRss(rest[0]!, Number(rest[1] ?? 500_000));
  else throw new Error(`unknown mode ${mode}`);
  await worker.close();
}
main().catch((e: unknown) => {
  console.error(e);
  process.exitCode = 1;
});
