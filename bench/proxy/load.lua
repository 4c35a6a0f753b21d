-- wrk script for bench/proxy_bench.sh.
--   wrk ... -s load.lua <connect url> -- <request target> [<Host header>]
-- Through an HTTP proxy the connect url is the proxy and the request target the absolute url of
-- the origin resource ("http://127.0.0.1:8080/small"); directly it is the origin and "/small".
-- done() prints one RESULT line that the benchmark script reads.

function init(args)
  if args[1] then wrk.path = args[1] end
  if args[2] then wrk.headers["Host"] = args[2] end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d bytes=%d p50_us=%d p99_us=%d max_us=%d " ..
    "connect_errors=%d read_errors=%d write_errors=%d status_errors=%d timeouts=%d\n",
    summary.requests, summary.duration, summary.bytes,
    latency:percentile(50), latency:percentile(99), latency.max,
    e.connect, e.read, e.write, e.status, e.timeout))
end
