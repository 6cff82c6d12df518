// The dashboard: the system's metrics as the live channel reports them
// (METRICS_UPDATE, about every three seconds), kept from the moment the
// console opened so that the charts have a past when the view is shown.
import { useEffect, useState } from "preact/hooks";
import { LineChart } from "./Chart";
import { onLive } from "./live";
import { formatSize } from "./format";
import { call } from "./rpc";

type Metrics = Record<string, number>;

interface Report {
  time?: string;
  backendMetrics?: Record<string, Metrics>;
  bridgeMetrics?: Metrics;
}

interface Sample {
  at: number;
  report: Report;
  // Per second since the sample before; none for the first.
  rates: Metrics;
}

export const kept = 60;
let samples: Sample[] = [];
const listeners = new Set<() => void>();

const counted = ["dataIn", "dataOut", "beTotalDataIn", "beTotalDataOut", "totalRequests"];

const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

function numbers(v: unknown): Metrics {
  const out: Metrics = {};
  if (isRecord(v)) for (const [k, n] of Object.entries(v)) if (typeof n === "number" && isFinite(n)) out[k] = n;
  return out;
}

// content is the report's JSON as a string: parsed a second time here. An
// empty text or "null" (no report could be made) adds nothing.
export function addReport(content: unknown, at = Date.now()): void {
  if (typeof content !== "string" || !content) return;
  let report: Report | null;
  try {
    report = JSON.parse(content) as Report | null;
  } catch {
    return;
  }
  if (!report || typeof report !== "object") return;
  // Only numbers reach the charts and tables: a member of another type in
  // a report would otherwise break the view at its next drawing.
  report = {
    time: typeof report.time === "string" ? report.time : undefined,
    bridgeMetrics: numbers(report.bridgeMetrics),
    backendMetrics: Object.fromEntries(
      Object.entries(isRecord(report.backendMetrics) ? report.backendMetrics : {}).map(([id, m]) => [id, numbers(m)]),
    ),
  };
  const last = samples[samples.length - 1];
  const rates: Metrics = {};
  if (last) {
    const seconds = Math.max(0.001, (at - last.at) / 1000);
    for (const k of counted) {
      const now = report.bridgeMetrics?.[k];
      const before = last.report.bridgeMetrics?.[k];
      // A restart of the counters is no negative traffic.
      if (typeof now === "number" && typeof before === "number") rates[k] = Math.max(0, (now - before) / seconds);
    }
  }
  samples = [...samples.slice(-(kept - 1)), { at, report, rates }];
  for (const l of listeners) l();
}

onLive("METRICS_UPDATE", (content) => addReport(content));

function useSamples(): Sample[] {
  const [, setTick] = useState(0);
  useEffect(() => {
    const l = () => setTick((t) => t + 1);
    listeners.add(l);
    return () => void listeners.delete(l);
  }, []);
  return samples;
}

const bridge = (s: Sample, k: string) => s.report.bridgeMetrics?.[k];
const present = (v: number | undefined): v is number => typeof v === "number" && isFinite(v);

function seriesOf(all: Sample[], pick: (s: Sample) => number | undefined): number[] {
  return all.map(pick).filter(present);
}

const percent = (v: number) => `${v.toFixed(1)} %`;
const perSecond = (v: number) => `${formatSize(Math.round(v))}/s`;
const count = (v: number) => (Number.isInteger(v) ? String(v) : v.toFixed(1));

export function formatUptime(ms: number): string {
  const s = Math.floor(ms / 1000);
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  return d ? `${d} d ${h} h` : h ? `${h} h ${m} min` : `${m} min ${s % 60} s`;
}

interface Backend {
  id: string;
  name: string;
}

export function Dashboard() {
  const all = useSamples();
  const [names, setNames] = useState<Record<string, string>>({});
  useEffect(() => {
    const load = () =>
      call<{ backends?: Backend[] }>("ListBackends")
        .then((r) => setNames(Object.fromEntries((r.backends ?? []).map((b) => [b.id, b.name]))))
        .catch(() => {});
    load();
    return onLive("BACKENDS_UPDATED", load);
  }, []);

  const latest = all[all.length - 1];
  const figure = (k: string) => (latest ? bridge(latest, k) : undefined);
  const tiles: [string, string][] = [
    ["Uptime", present(figure("uptime")) ? formatUptime(figure("uptime")!) : "–"],
    ["Threads", present(figure("threads")) ? count(figure("threads")!) : "–"],
    ["Connections", present(figure("connections")) ? count(figure("connections")!) : "–"],
    ["Requests", present(figure("totalRequests")) ? count(figure("totalRequests")!) : "–"],
    ["Backend errors", present(figure("beTotalServerErrors")) ? count(figure("beTotalServerErrors")!) : "–"],
    ["Backend down", present(figure("beTotalBackendDownErrors")) ? count(figure("beTotalBackendDownErrors")!) : "–"],
  ];
  const backends = Object.entries(latest?.report.backendMetrics ?? {}).sort(([a], [b]) =>
    (names[a] ?? a).localeCompare(names[b] ?? b),
  );
  return (
    <section class="dashboard">
      <div class="toolbar">
        <h2>Dashboard</h2>
        <span class="muted" data-samples={all.length}>
          {latest ? `Updated ${new Date(latest.at).toLocaleTimeString()}` : "Waiting for the first report…"}
        </span>
      </div>
      <dl class="tiles">
        {tiles.map(([k, v]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
      <div class="charts">
        <LineChart
          title="CPU and memory"
          slots={kept}
          top={100}
          format={percent}
          series={[
            { name: "CPU", tone: 0, values: seriesOf(all, (s) => bridge(s, "cpuPercent")) },
            { name: "Memory", tone: 1, values: seriesOf(all, (s) => bridge(s, "ramPercent")) },
          ]}
        />
        <LineChart
          title="Client traffic"
          slots={kept}
          format={perSecond}
          series={[
            { name: "In", tone: 0, values: seriesOf(all, (s) => s.rates.dataIn) },
            { name: "Out", tone: 1, values: seriesOf(all, (s) => s.rates.dataOut) },
          ]}
        />
        <LineChart
          title="Backend traffic"
          slots={kept}
          format={perSecond}
          series={[
            { name: "In", tone: 0, values: seriesOf(all, (s) => s.rates.beTotalDataIn) },
            { name: "Out", tone: 1, values: seriesOf(all, (s) => s.rates.beTotalDataOut) },
          ]}
        />
        <LineChart
          title="Requests and connections"
          slots={kept}
          format={count}
          series={[
            { name: "Requests/s", tone: 0, values: seriesOf(all, (s) => s.rates.totalRequests) },
            { name: "Connections", tone: 1, values: seriesOf(all, (s) => bridge(s, "connections")) },
          ]}
        />
      </div>
      <h3>Backends</h3>
      <table class="backends-metrics">
        <thead>
          <tr>
            <th>Backend</th>
            <th>State</th>
            <th>Data in</th>
            <th>Data out</th>
            <th>Server errors</th>
            <th>Down errors</th>
          </tr>
        </thead>
        <tbody>
          {backends.map(([id, m]) => (
            <tr key={id}>
              <td>{names[id] ?? id}</td>
              <td class={m.online ? "ok" : "bad"}>{m.online ? "online" : "offline"}</td>
              <td>{formatSize(m.dataIn)}</td>
              <td>{formatSize(m.dataOut)}</td>
              <td>{count(m.serverErrors ?? 0)}</td>
              <td>{count(m.backendDownErrors ?? 0)}</td>
            </tr>
          ))}
          {backends.length === 0 && (
            <tr>
              <td colSpan={6}>No backend reported yet.</td>
            </tr>
          )}
        </tbody>
      </table>
    </section>
  );
}
