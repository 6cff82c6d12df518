// Sync jobs: moving a bucket to another region starts one; the table shows
// each job's regions, state, progress and times.
import { useEffect, useState } from "preact/hooks";
import { call } from "../rpc";
import { Done, Failure, Field, formatBytes, formatTime, useAction, useCall } from "./common";
import { useRegions } from "./Regions";

export interface SyncJob {
  vBucket: string;
  fromRegion: string;
  toRegion: string;
  createdAt: string;
  lastStateChanged: string;
  lastReset: string;
  state: string;
  stateInactiveReason?: string;
  lastProcessedObject: string;
  transferredBytes: number;
  transferredTotal: number;
  previousState: string;
}

// Jobs move on without the page: it asks again while one is running.
const refreshMs = 3000;

export function SyncJobs() {
  const jobs = useCall<{ syncJobs: SyncJob[] | null }>("ListSyncJobs");
  const buckets = useCall<{ buckets: { name: string }[] | null }>("ListBuckets");
  const regions = useRegions();
  const [bucket, setBucket] = useState("");
  const [target, setTarget] = useState("");
  const move = useAction();
  const list = jobs.data?.syncJobs ?? [];
  const running = list.some((j) => j.state !== "done" && j.state !== "deleted");
  useEffect(() => {
    if (!running) return;
    const t = setTimeout(jobs.reload, refreshMs);
    return () => clearTimeout(t);
  }, [jobs.data, running]);

  const names = (buckets.data?.buckets ?? []).map((b) => b.name);
  const submit = async (e: Event) => {
    e.preventDefault();
    const b = bucket || names[0] || "";
    const t = target || regions.all[0]?.id || "";
    const r = regions.all.find((x) => x.id === t);
    if (await move.run(() => call("CreateSync", { bucket: b, targetRegion: t }, { silent: true }),
      `Bucket ${b} is moving to ${r?.name ?? t}.`)) {
      jobs.reload();
    }
  };

  return (
    <section class="admin sync">
      <div class="toolbar">
        <h2>Sync jobs</h2>
        <button type="button" onClick={jobs.reload}>
          Refresh jobs
        </button>
      </div>
      <Failure text={jobs.error} />
      <table class="sync-jobs">
        <thead>
          <tr>
            <th>Bucket</th>
            <th>From</th>
            <th>To</th>
            <th>State</th>
            <th>Files</th>
            <th>Bytes</th>
            <th>Last object</th>
            <th>Changed</th>
            <th>Reset</th>
          </tr>
        </thead>
        <tbody>
          {list.map((j) => (
            <tr key={j.vBucket} data-bucket={j.vBucket}>
              <td class="name">{j.vBucket}</td>
              <td class="name">{j.fromRegion}</td>
              <td class="name">{j.toRegion}</td>
              <td class="state">
                {j.state}
                {j.stateInactiveReason ? ` (${j.stateInactiveReason})` : ""}
              </td>
              <td>{j.transferredTotal}</td>
              <td>{formatBytes(j.transferredBytes)}</td>
              <td class="name">{j.lastProcessedObject}</td>
              <td>{formatTime(j.lastStateChanged)}</td>
              <td>{formatTime(j.lastReset)}</td>
            </tr>
          ))}
          {jobs.data && list.length === 0 && (
            <tr>
              <td colSpan={9}>No sync jobs.</td>
            </tr>
          )}
        </tbody>
      </table>
      <form class="card move-bucket" onSubmit={submit}>
        <h3>Move a bucket to another region</h3>
        <Field label="Bucket">
          <select name="syncBucket" value={bucket || names[0]} onChange={(e) => setBucket(e.currentTarget.value)}>
            {names.map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Target region">
          <select name="targetRegion" value={target || regions.all[0]?.id} onChange={(e) => setTarget(e.currentTarget.value)}>
            {regions.all.map((r) => (
              <option key={r.id} value={r.id}>
                {r.name}
              </option>
            ))}
          </select>
        </Field>
        <Failure text={move.error || regions.error} />
        <Done text={move.done} />
        <button type="submit" disabled={move.busy}>
          Start sync
        </button>
      </form>
    </section>
  );
}
