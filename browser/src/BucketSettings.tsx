// A bucket's switches (versioning, encryption, caching) and its sync job.
import { useEffect, useState } from "preact/hooks";
import { onLive } from "./live";
import { formatDate, formatSize } from "./format";
import { call } from "./rpc";
import { ErrorText, Panel } from "./ui";

export interface BucketInfo {
  name: string;
  versioning?: string;
  provider?: string;
  backends?: string[];
  regions?: { name?: string; virtualName?: string }[];
  encryption?: { enabled?: boolean };
  encryptionToggleAllowed?: boolean;
  caching?: { enabled?: boolean };
  syncInfo?: { state?: string };
}

export interface SyncJob {
  vBucket?: string;
  fromRegion?: string;
  toRegion?: string;
  state?: string;
  transferredTotal?: number;
  transferredBytes?: number;
  lastProcessedObject?: string;
  lastReset?: string;
  lastStateChanged?: string;
  lastResetAt?: string;
  lastStateChangeAt?: string;
}

export function bucketInfo(bucket: string): Promise<BucketInfo> {
  return call<{ bucket: BucketInfo }>("GetBucketInfo", { bucketName: bucket }, { silent: true }).then((r) => r.bucket);
}

function SyncFacts({ job }: { job: SyncJob }) {
  const facts: [string, string][] = [
    ["State", job.state ?? ""],
    ["From", job.fromRegion ?? ""],
    ["To", job.toRegion ?? ""],
    ["Files moved", String(job.transferredTotal ?? 0)],
    ["Bytes moved", formatSize(job.transferredBytes ?? 0)],
    ["Last object", job.lastProcessedObject ?? ""],
    ["Reset", formatDate(job.lastReset ?? job.lastResetAt)],
    ["State changed", formatDate(job.lastStateChanged ?? job.lastStateChangeAt)],
  ];
  return (
    <dl class="facts sync">
      {facts.map(([k, v]) => (
        <div key={k}>
          <dt>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}

export function BucketSettings({
  bucket,
  mayVersion,
  onClose,
}: {
  bucket: string;
  mayVersion: boolean;
  onClose: () => void;
}) {
  const [info, setInfo] = useState<BucketInfo | null>(null);
  const [job, setJob] = useState<SyncJob | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const load = () => {
    bucketInfo(bucket)
      .then((b) => {
        setInfo(b);
        setError("");
        // Asked only when there is a job: the call fails without one.
        if (b.syncInfo) {
          call<{ config: SyncJob }>("GetSyncConfig", { vBucket: bucket })
            .then((r) => setJob(r.config))
            .catch(() => {});
        }
      })
      .catch((e: Error) => setError(e.message));
  };
  useEffect(load, [bucket]);
  // The job's progress as the live channel reports it.
  useEffect(
    () =>
      onLive("SYNC_STATE_UPDATED", (content) => {
        const j = content as SyncJob | null;
        if (!j || j.vBucket !== bucket) return;
        setJob(j.state === "deleted" ? null : j);
      }),
    [bucket],
  );

  const change = async (method: string, params: object) => {
    setBusy(true);
    try {
      await call(method, { bucketName: bucket, ...params });
    } catch {
      // The pop-up says why; the switch shows the stored state again.
    } finally {
      setBusy(false);
      load();
    }
  };

  return (
    <Panel title={`Settings of ${bucket}`} onClose={onClose}>
      <ErrorText text={error} />
      {info && (
        <form class="switches" onSubmit={(e) => e.preventDefault()}>
          <dl class="facts">
            <dt>Region</dt>
            <dd>{[...new Set((info.regions ?? []).map((r) => r.virtualName))].join(", ")}</dd>
            <dt>Backends</dt>
            <dd>{(info.backends ?? []).join(", ")}</dd>
            {info.provider && (
              <>
                <dt>Provider</dt>
                <dd>{info.provider}</dd>
              </>
            )}
          </dl>
          <label>
            Versioning{" "}
            {mayVersion ? (
              <select name="versioning" disabled={busy} value={info.versioning || "Disabled"}
                onChange={(e) => void change("UpdateBucketVersioning", { versioning: e.currentTarget.value })}>
                {(info.versioning || "Disabled") === "Disabled" && <option value="Disabled">Disabled</option>}
                <option value="Enabled">Enabled</option>
                <option value="Suspended">Suspended</option>
              </select>
            ) : (
              <span>{info.versioning || "Disabled"}</span>
            )}
          </label>
          {info.encryptionToggleAllowed && (
            <>
              <label class="check">
                <input type="checkbox" name="encryption" disabled={busy} checked={!!info.encryption?.enabled}
                  onChange={(e) =>
                    void change("UpdateBucketEncryption", { encryptionEnabled: e.currentTarget.checked })} />
                Encrypted
              </label>
              <label class="check">
                <input type="checkbox" name="caching" disabled={busy} checked={!!info.caching?.enabled}
                  onChange={(e) => void change("UpdateBucketCaching", { cachingEnabled: e.currentTarget.checked })} />
                Cached
              </label>
            </>
          )}
        </form>
      )}
      <h4>Sync</h4>
      {job ? <SyncFacts job={job} /> : <p class="muted">No sync job.</p>}
    </Panel>
  );
}
