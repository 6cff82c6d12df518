// The live log: every LOG_EVENT the live channel brings (the server sends
// them to administrators only), with filters on the level and on the Node
// (the backend) of an entry. Lines are text, whatever they hold.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { onLive } from "./live";
import { useIsAdmin } from "./probe";

export interface LogEntry {
  level?: unknown;
  time?: unknown;
  message?: unknown;
  data?: unknown;
}

interface Line {
  seq: number;
  level: string;
  time: string;
  node: string;
  text: string;
}

export const keptLines = 1000;
let lines: Line[] = [];
let seq = 0;
const listeners = new Set<() => void>();

const asText = (v: unknown) => (typeof v === "string" ? v : v === undefined || v === null ? "" : JSON.stringify(v));

// "[level] message key=value …"
export function logLine(e: LogEntry): string {
  const data = e.data && typeof e.data === "object" && !Array.isArray(e.data) ? (e.data as Record<string, unknown>) : {};
  const pairs = Object.entries(data).map(([k, v]) => `${k}=${asText(v)}`);
  return [`[${asText(e.level)}]`, asText(e.message), ...pairs].filter(Boolean).join(" ");
}

onLive("LOG_EVENT", (content) => {
  if (!content || typeof content !== "object") return;
  const e = content as LogEntry;
  const data = e.data && typeof e.data === "object" ? (e.data as Record<string, unknown>) : {};
  lines = [
    ...lines.slice(-(keptLines - 1)),
    { seq: seq++, level: asText(e.level), time: asText(e.time), node: asText(data.Node), text: logLine(e) },
  ];
  for (const l of listeners) l();
});

// Signing out forgets what the last user saw.
export function clearLog(): void {
  lines = [];
  for (const l of listeners) l();
}

export function Logs() {
  const admin = useIsAdmin();
  const [, setTick] = useState(0);
  const [level, setLevel] = useState("");
  const [node, setNode] = useState("");
  // Follows the newest line while the reader is at the bottom.
  const list = useRef<HTMLOListElement>(null);
  const atBottom = useRef(true);
  useLayoutEffect(() => {
    const el = list.current;
    if (el && atBottom.current) el.scrollTop = el.scrollHeight;
  });
  useEffect(() => {
    const l = () => setTick((t) => t + 1);
    listeners.add(l);
    return () => void listeners.delete(l);
  }, []);

  if (admin === null) return <p>Loading…</p>;
  if (!admin) {
    return (
      <section class="denied">
        <h2>403</h2>
        <p>The log is for administrators.</p>
      </section>
    );
  }
  const levels = [...new Set(lines.map((l) => l.level))].sort();
  const nodes = [...new Set(lines.map((l) => l.node).filter(Boolean))].sort();
  const shown = lines.filter((l) => (!level || l.level === level) && (!node || l.node === node));
  return (
    <section class="logs">
      <div class="toolbar">
        <h2>Logs</h2>
        <label>
          Level{" "}
          <select value={level} onChange={(e) => setLevel(e.currentTarget.value)} aria-label="Level">
            <option value="">all</option>
            {levels.map((l) => (
              <option key={l} value={l}>
                {l}
              </option>
            ))}
          </select>
        </label>
        <label>
          Node{" "}
          <select value={node} onChange={(e) => setNode(e.currentTarget.value)} aria-label="Node">
            <option value="">all</option>
            {nodes.map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
        </label>
        <button type="button" onClick={clearLog}>
          Clear
        </button>
      </div>
      <ol class="log-lines" ref={list}
        onScroll={(e) => {
          const el = e.currentTarget;
          atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
        }}>
        {shown.map((l) => (
          <li key={l.seq} class={`level-${l.level.replace(/[^a-z]/gi, "")}`}>
            <time>{l.time}</time> <span class="text">{l.text}</span>
          </li>
        ))}
        {shown.length === 0 && <li class="muted">No log lines yet.</li>}
      </ol>
    </section>
  );
}
